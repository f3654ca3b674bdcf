/*
 * Turns shell events and clock readings into chunks to deliver and one end reason, with no I/O of
 * its own. Output gathers in the batcher until it is large or old enough; `next_wake` gives the
 * earlier of the batch deadline and the drain limit, and `on_time` acts on whichever has passed.
 * Exit status and end-of-file each wait for the other, and the second to come ends the session.
 * Every ending goes through `finish`, which hands out the remaining output; later events get an
 * empty step.
 */
#include "ssh/shell_loop.h"

#include <algorithm>

#include <fmt/format.h>

namespace hv {

std::optional<std::vector<std::uint8_t>> OutputBatcher::add(std::span<const std::uint8_t> bytes,
                                                          LoopClock::time_point now) {
  // An empty piece must not start the delay, or a deadline would stand with nothing pending.
  if (bytes.empty()) return std::nullopt;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  // The batch goes out uncut: 65,000 pending bytes plus 1,000 more give one chunk of 66,000.
  if (pending_.size() >= kFlushThreshold) return take();
  if (!deadline_) deadline_ = now + kFlushDelay;
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> OutputBatcher::due(LoopClock::time_point now) {
  if (!deadline_ || now < *deadline_) return std::nullopt;
  return take();
}

std::optional<std::vector<std::uint8_t>> OutputBatcher::take() {
  deadline_.reset();
  if (pending_.empty()) return std::nullopt;
  std::vector<std::uint8_t> chunk;
  chunk.swap(pending_);
  // The next batch usually grows as large; keep the allocation of the same order.
  pending_.reserve(std::min<std::size_t>(chunk.size(), kFlushThreshold));
  return chunk;
}

std::string shell_exited_reason(std::uint32_t status) { return fmt::format("Shell exited (code {})", status); }

ShellLoopCore::Step ShellLoopCore::on_output(std::span<const std::uint8_t> bytes, LoopClock::time_point now) {
  if (finished_) return {};
  // Each output after the exit status moves the limit: exit at 0 s and output at 4 s make it 9 s.
  if (exit_reason_) drain_until_ = now + kExitDrainLimit;
  return Step{batcher_.add(bytes, now), false};
}

ShellLoopCore::Step ShellLoopCore::on_exit_status(std::uint32_t status, LoopClock::time_point now) {
  if (finished_ || exit_reason_) return {};
  exit_reason_ = shell_exited_reason(status);
  // After end-of-file nothing more can arrive that the terminal would show.
  if (eof_) return finish(*exit_reason_);
  drain_until_ = now + kExitDrainLimit;
  return {};
}

ShellLoopCore::Step ShellLoopCore::on_eof(LoopClock::time_point now) {
  if (finished_) return {};
  if (exit_reason_) return finish(*exit_reason_);
  // No more output, but the exit status may still follow before the close (a server
  // reports the end of the terminal and the end of the process independently).
  eof_ = true;
  auto chunk = batcher_.take();
  drain_until_ = now + kExitDrainLimit;
  return Step{std::move(chunk), false};
}

ShellLoopCore::Step ShellLoopCore::on_closed(bool session_gone) {
  if (finished_) return {};
  if (exit_reason_) return finish(*exit_reason_);
  return finish(session_gone ? kReasonConnectionClosed : kReasonChannelClosed);
}

ShellLoopCore::Step ShellLoopCore::on_input_closed() {
  if (finished_) return {};
  return finish(kReasonDisconnected);
}

ShellLoopCore::Step ShellLoopCore::on_write_failed() {
  if (finished_) return {};
  return finish(kReasonWriteFailed);
}

ShellLoopCore::Step ShellLoopCore::on_time(LoopClock::time_point now) {
  if (finished_) return {};
  // With no exit reason here, the limit was set by an end-of-file that no exit status followed.
  if (drain_until_ && now >= *drain_until_) return finish(exit_reason_ ? *exit_reason_ : kReasonChannelClosed);
  return Step{batcher_.due(now), false};
}

std::optional<LoopClock::time_point> ShellLoopCore::next_wake() const {
  if (finished_) return std::nullopt;
  auto a = batcher_.deadline();
  if (!drain_until_) return a;
  if (!a) return drain_until_;
  return std::min(*a, *drain_until_);
}

ShellLoopCore::Step ShellLoopCore::finish(std::string reason) {
  finished_ = true;
  reason_ = std::move(reason);
  drain_until_.reset();
  return Step{batcher_.take(), true};
}

}  // namespace hv
