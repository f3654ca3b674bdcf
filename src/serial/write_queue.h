// The write channel of one serial connection: an unbounded first-in first-out queue of
// byte vectors that any number of commands fill and the port's reader thread empties.
// Each send also wakes the thread's poll through an event descriptor, so queued bytes
// leave at once rather than at the next read time-out. Once the thread has gone the
// receiving end is closed: queued messages are dropped and every send fails.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "lib/unique_fd.h"

namespace hv {

// The break request: a message of exactly these 22 bytes pulses DTR instead of being written.
constexpr std::string_view kSerialBreakMarker{"\0\0__halvaran_break__\0\0", 22};
bool is_break_marker(std::span<const std::uint8_t> message);

class SerialWriteQueue {
 public:
  SerialWriteQueue();
  SerialWriteQueue(const SerialWriteQueue&) = delete;
  SerialWriteQueue& operator=(const SerialWriteQueue&) = delete;

  // False when the receiving end is closed; the message is then dropped.
  bool send(std::vector<std::uint8_t> message);
  // Wakes the receiver's wait without a message (the stop flag was set).
  void wake();

  // Receiver side: every queued message, oldest first, without waiting.
  std::deque<std::vector<std::uint8_t>> take_all();
  void close_receiver();
  // Readable while messages or a wake-up wait; -1 when none could be made (the receiver
  // then notices messages at its next time-out).
  int wake_fd() const { return wake_.get(); }

 private:
  void signal();
  std::mutex mu_;
  std::deque<std::vector<std::uint8_t>> items_;
  bool receiver_open_ = true;
  UniqueFd wake_;
};

}  // namespace hv
