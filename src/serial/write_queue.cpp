// The write channel of a serial connection (see write_queue.h).
#include "serial/write_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace hv {

bool is_break_marker(std::span<const std::uint8_t> message) {
  // The sizes are compared first because std::equal is given no end for the marker and would read
  // past it on a longer message.
  return message.size() == kSerialBreakMarker.size() &&
         std::equal(message.begin(), message.end(), kSerialBreakMarker.begin(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

SerialWriteQueue::SerialWriteQueue() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

bool SerialWriteQueue::send(std::vector<std::uint8_t> message) {
  {
    std::lock_guard lk(mu_);
    // Checked under the lock that close_receiver takes, so no message can slip in after its clear.
    if (!receiver_open_) return false;
    items_.push_back(std::move(message));
  }
  signal();
  return true;
}

void SerialWriteQueue::wake() { signal(); }

// The descriptor's counter adds up, so three signals before one read make a single wake-up. A
// failed write is ignored: the counter is then full and the descriptor readable anyway.
void SerialWriteQueue::signal() {
  if (!wake_) return;
  std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

std::deque<std::vector<std::uint8_t>> SerialWriteQueue::take_all() {
  // Cleared before the queue is taken: a send after this point signals again.
  if (wake_) {
    std::uint64_t count = 0;
    (void)!::read(wake_.get(), &count, sizeof count);
  }
  std::lock_guard lk(mu_);
  return std::exchange(items_, {});
}

void SerialWriteQueue::close_receiver() {
  std::lock_guard lk(mu_);
  receiver_open_ = false;
  items_.clear();
}

}  // namespace hv
