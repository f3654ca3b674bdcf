// The serial reader thread (see reader.h).
#include "serial/reader.h"

#include <deque>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "lib/encoding.h"
#include "logging/session_log.h"

namespace hv {

namespace {

std::string write_failed(int err) { return fmt::format("Write failed: {}", errno_text(err)); }
std::string port_closed(int err) { return fmt::format("Serial port closed: {}", errno_text(err)); }

// Hands queued messages to the port in order, as far as it takes them now. Returns an end
// reason when the port fails.
class PendingWrites {
 public:
  void add(std::deque<std::vector<std::uint8_t>> messages) {
    for (auto& m : messages) queue_.push_back(std::move(m));
  }

  std::optional<std::string> work(PortIo& port) {
    while (!queue_.empty()) {
      const auto& head = queue_.front();
      if (is_break_marker(head)) {
        // Bytes queued before the pulse must have left the port before DTR drops.
        if (port.output_pending() > 0) return std::nullopt;
        if (int err = port.set_dtr(false)) return write_failed(err);
        std::this_thread::sleep_for(kSerialBreakPulse);
        if (int err = port.set_dtr(true)) return write_failed(err);
      } else if (offset_ < head.size()) {
        auto r = port.write(std::span(head).subspan(offset_));
        if (r.error) return write_failed(r.error);
        offset_ += r.n;
        if (offset_ < head.size()) return std::nullopt;  // no room now: read meanwhile
      }
      queue_.pop_front();
      offset_ = 0;
    }
    return std::nullopt;
  }

  // Whether the head waits for room on the port (rather than for output to drain).
  bool wants_room() const { return !queue_.empty() && !is_break_marker(queue_.front()); }

 private:
  std::deque<std::vector<std::uint8_t>> queue_;
  std::size_t offset_ = 0;
};

}  // namespace

std::string run_serial_reader(SerialReaderParts& parts) {
  PortIo& port = *parts.port;
  PendingWrites pending;
  std::vector<std::uint8_t> buf(kSerialReadSize);
  for (;;) {
    if (parts.stop->load()) return {};
    pending.add(parts.writes->take_all());
    if (auto end = pending.work(port)) return *end;

    auto ready = port.wait(pending.wants_room(), parts.writes->wake_fd(), kSerialPollTimeout);
    if (!ready.readable && !ready.hangup) continue;
    auto r = port.read(buf);
    if (r.error) return port_closed(r.error);
    if (r.n == 0) {
      // A hang-up with nothing left to read: the device has gone.
      if (ready.hangup) return port_closed(EIO);
      continue;
    }
    std::span<const std::uint8_t> chunk(buf.data(), r.n);
    append_session_log(parts.connection_id, chunk);
    std::uint64_t seq = 0;
    {
      auto sb = parts.scrollback->write_blocking();
      seq = sb->append(chunk);
    }
    (void)parts.app->emit(kTerminalDataEvent, terminal_data_payload(parts.connection_id, base64_encode(chunk), seq));
  }
}

void serial_reader_thread(SerialReaderParts& parts, std::promise<void>& released) {
  std::string reason;
  try {
    reason = run_serial_reader(parts);
  } catch (const std::exception& e) {
    // Out of memory and the like: end this connection, never the process.
    reason = fmt::format("Serial port closed: {}", e.what());
  }
  parts.port.reset();
  parts.writes->close_receiver();
  released.set_value();
  if (!reason.empty()) emit_terminal_closed(*parts.app, parts.connection_id, reason);
}

int launch_detached_thread(std::function<void()> job) {
  try {
    std::thread(std::move(job)).detach();
    return 0;
  } catch (const std::system_error& e) {
    return e.code().value();
  }
}

AppResult<std::shared_future<void>> start_serial_reader(SerialReaderParts parts, const std::string& port_name,
                                                        const ThreadLauncher& launch) {
  struct Shared {
    SerialReaderParts parts;
    std::promise<void> released;
  };
  auto shared = std::make_shared<Shared>(Shared{std::move(parts), {}});
  std::shared_future<void> released = shared->released.get_future().share();
  if (int err = launch([shared] { serial_reader_thread(shared->parts, shared->released); })) {
    shared->parts.port.reset();
    shared->parts.writes->close_receiver();
    return unexpected(AppError::other(
        fmt::format("Cannot start the reader thread for {}: {}", port_name, errno_text(err))));
  }
  return released;
}

}  // namespace hv
