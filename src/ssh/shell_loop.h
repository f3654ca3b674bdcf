// The decisions of a shell session loop, kept apart from its I/O so that they can be driven
// with made-up events and a made-up clock: when pending output becomes a chunk, and which
// event ends the session with which reason. `run_shell_session` (shell_session.h) feeds it
// the channel's events, the input side's end and the clock, and carries out what it says.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hv {

using LoopClock = std::chrono::steady_clock;

// A chunk is delivered once this much output is pending...
inline constexpr std::size_t kFlushThreshold = 65'536;
// ...or this long after its first byte arrived, whichever comes first.
inline constexpr std::chrono::nanoseconds kFlushDelay = std::chrono::milliseconds(8);
// After the exit status a shell's last output may still be on its way (the server reports
// the exit as soon as the process ends, before it has drained the terminal). The loop waits
// for the channel's end-of-file or close, but no longer than this after the last output;
// after an end-of-file it waits as long for the exit status or the close.
inline constexpr std::chrono::nanoseconds kExitDrainLimit = std::chrono::seconds(5);

// Collects output into chunks.
class OutputBatcher {
 public:
  // Appends `bytes`; gives the chunk to deliver at once when the threshold is reached.
  // The delivery time of a batch is set by its first byte and not moved by later output.
  std::optional<std::vector<std::uint8_t>> add(std::span<const std::uint8_t> bytes, LoopClock::time_point now);
  // The pending chunk when its delivery time has come at `now`.
  std::optional<std::vector<std::uint8_t>> due(LoopClock::time_point now);
  // Whatever is pending, delivered now (none when nothing is).
  std::optional<std::vector<std::uint8_t>> take();
  std::optional<LoopClock::time_point> deadline() const { return deadline_; }
  std::size_t pending() const { return pending_.size(); }

 private:
  std::vector<std::uint8_t> pending_;
  std::optional<LoopClock::time_point> deadline_;
};

// The end reasons, as the web UI shows them.
inline constexpr const char* kReasonChannelClosed = "Channel closed";
inline constexpr const char* kReasonConnectionClosed = "Connection closed";
inline constexpr const char* kReasonWriteFailed = "Write failed";
inline constexpr const char* kReasonDisconnected = "Disconnected by user";
inline constexpr const char* kReasonRemoteClosed = "Connection closed by the remote host";
std::string shell_exited_reason(std::uint32_t status);

// One session's batching and end decision. Every event answers with at most one chunk to
// deliver (in order: deliver it before acting on `finished`); once `finished` is true the
// loop reads nothing more and reports `reason()`.
class ShellLoopCore {
 public:
  struct Step {
    std::optional<std::vector<std::uint8_t>> chunk;
    bool finished = false;
  };

  // Standard output and extended data alike, in arrival order.
  Step on_output(std::span<const std::uint8_t> bytes, LoopClock::time_point now);
  // The reason is settled here, but output that follows is still delivered until the
  // channel's end-of-file or close (or until the drain limit passes without output).
  Step on_exit_status(std::uint32_t status, LoopClock::time_point now);
  // Ends the session at once after an exit status; otherwise waits (bounded) for the exit
  // status or the close, so that the reason names the exit when there is one.
  Step on_eof(LoopClock::time_point now);
  // `session_gone`: the whole session ended (lost transport, keep-alive failure,
  // disconnect), not just this channel.
  Step on_closed(bool session_gone);
  // Close from the user, or every sender of the input queue gone.
  Step on_input_closed();
  Step on_write_failed();
  // The clock reached `now` (at or after `next_wake()`).
  Step on_time(LoopClock::time_point now);

  // When `on_time` has something to do next; none while nothing is timed.
  std::optional<LoopClock::time_point> next_wake() const;
  bool finished() const { return finished_; }
  const std::string& reason() const { return reason_; }
  const OutputBatcher& batcher() const { return batcher_; }

 private:
  Step finish(std::string reason);

  OutputBatcher batcher_;
  std::optional<std::string> exit_reason_;
  std::optional<LoopClock::time_point> drain_until_;
  std::string reason_;
  bool eof_ = false;
  bool finished_ = false;
};

}  // namespace hv
