// An open serial port over termios, and the request that opens one (SerialParams).
// The port is opened without waiting for carrier and without becoming our controlling
// terminal, held exclusively (TIOCEXCL), put into raw mode with the requested line
// settings, and driven without blocking: the reader thread waits on it with poll.
// PortIo is what the reader thread needs of a port, so tests can drive the thread with a
// recording double.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/app_error.h"
#include "lib/json_reader.h"
#include "lib/unique_fd.h"

namespace hv {

struct SerialParams {
  std::string port;
  std::uint32_t baud = 0;
  std::uint8_t data_bits = 8;
  std::string parity = "none";
  std::uint8_t stop_bits = 1;
  std::string flow_control = "none";
};

namespace jr {
template <>
struct Reader<SerialParams> {
  static Expected<SerialParams, std::string> read(const Json& v);
};
}  // namespace jr

// The checked line settings.
struct LineSettings {
  enum class Parity : std::uint8_t { None, Odd, Even };
  enum class Flow : std::uint8_t { None, Software, Hardware };
  std::uint32_t baud = 0;
  std::uint8_t data_bits = 8;
  Parity parity = Parity::None;
  std::uint8_t stop_bits = 1;
  Flow flow = Flow::None;
};

// Tests the settings in a fixed order (data bits, stop bits, parity, flow control, baud)
// and names the first value that is refused.
AppResult<LineSettings> check_line_settings(const SerialParams& p);

// `base` in raw mode with the settings' character size, parity, stop bits and flow
// control, the receiver on and modem status lines ignored; reads never wait (the port is
// polled). The speed is set apart (set_port_speed).
termios line_termios(const LineSettings& s, termios base);

// The hint appended to a refused open, chosen by the phrases in the system's error text.
std::string_view open_error_hint(std::string_view error_text);
// "Cannot open {port}: {error}{hint}".
AppError open_failed(std::string_view port, int err);

// What one wait on a port found.
struct PortWait {
  bool readable = false;
  bool writable = false;
  bool hangup = false;  // the device has gone (or the far end of a pseudo-terminal closed)
};
// n bytes moved, or the errno of a failure. Nothing to read or no room to write is n == 0
// with no error.
struct PortIoResult {
  std::size_t n = 0;
  int error = 0;
};

class PortIo {
 public:
  virtual ~PortIo() = default;
  // Waits at most `timeout` for input, for room to write (when asked) or for `wake_fd`
  // (ignored when negative) to become readable.
  virtual PortWait wait(bool want_write, int wake_fd, std::chrono::milliseconds timeout) = 0;
  virtual PortIoResult read(std::span<std::uint8_t> buf) = 0;
  // Takes as many bytes as the port has room for now.
  virtual PortIoResult write(std::span<const std::uint8_t> data) = 0;
  // Bytes handed to the port that have not been sent yet.
  virtual std::size_t output_pending() = 0;
  // The errno of a failed change, 0 on success.
  virtual int set_dtr(bool high) = 0;
  virtual int set_rts(bool high) = 0;
};

class SerialPort final : public PortIo {
 public:
  explicit SerialPort(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

  PortWait wait(bool want_write, int wake_fd, std::chrono::milliseconds timeout) override;
  PortIoResult read(std::span<std::uint8_t> buf) override;
  PortIoResult write(std::span<const std::uint8_t> data) override;
  std::size_t output_pending() override;
  int set_dtr(bool high) override;
  int set_rts(bool high) override;

 private:
  int modem_line(int line, bool high);
  UniqueFd fd_;
};

// Checks the settings, then opens and configures the port. Opening sets no modem line.
AppResult<std::unique_ptr<SerialPort>> open_serial_port(const SerialParams& params);

// Sets the line speed of an open terminal: the classic rates by their termios code, any
// other rate above 0 exactly. Returns the errno of a failure, 0 on success.
int set_port_speed(int fd, std::uint32_t baud);
// The system's sentence for an errno value.
std::string errno_text(int err);

}  // namespace hv
