// The termios port layer and the open request (see serial_port.h).
#include "serial/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "serial/termios2.h"

namespace hv {

namespace jr {
Expected<SerialParams, std::string> Reader<SerialParams>::read(const Json& v) {
  // The required fields, port and baud, stand before the defaulted ones, as the array form can
  // only leave out values at its end.
  static const std::array<Field<SerialParams>, 6> fields{
      field("port", &SerialParams::port),
      field("baud", &SerialParams::baud),
      field("dataBits", &SerialParams::data_bits, true),
      field("parity", &SerialParams::parity, true),
      field("stopBits", &SerialParams::stop_bits, true),
      field("flowControl", &SerialParams::flow_control, true),
  };
  // The array form may leave out the defaulted values at its end.
  return read_record(v, RecordRules{.name = "SerialParams", .min_array = 2}, fields);
}
}  // namespace jr

std::string errno_text(int err) { return std::system_category().message(err); }

// The first refused value ends the check, so a LineSettings is returned only when every value has
// passed.
AppResult<LineSettings> check_line_settings(const SerialParams& p) {
  LineSettings s;
  if (p.data_bits < 5 || p.data_bits > 8)
    return unexpected(AppError::other(fmt::format("{} data bits is not a thing", p.data_bits)));
  s.data_bits = p.data_bits;
  if (p.stop_bits != 1 && p.stop_bits != 2)
    return unexpected(AppError::other(fmt::format("{} stop bits is not a thing", p.stop_bits)));
  s.stop_bits = p.stop_bits;
  // The words must match exactly: "None" or an empty text is refused, not taken as the default.
  if (p.parity == "none") s.parity = LineSettings::Parity::None;
  else if (p.parity == "odd") s.parity = LineSettings::Parity::Odd;
  else if (p.parity == "even") s.parity = LineSettings::Parity::Even;
  else return unexpected(AppError::other(fmt::format("Unknown parity \"{}\"", p.parity)));
  if (p.flow_control == "none") s.flow = LineSettings::Flow::None;
  else if (p.flow_control == "software") s.flow = LineSettings::Flow::Software;
  else if (p.flow_control == "hardware") s.flow = LineSettings::Flow::Hardware;
  else return unexpected(AppError::other(fmt::format("Unknown flow control \"{}\"", p.flow_control)));
  // No entry in classic_speed has rate 0, and set_port_speed takes a rate above 0, so zero has to
  // stop here.
  if (p.baud == 0) return unexpected(AppError::other("Baud rate must be greater than 0"));
  s.baud = p.baud;
  return s;
}

// Edits the port's current settings instead of building new ones, so whatever is not touched here,
// the speed included, stays as it was.
termios line_termios(const LineSettings& s, termios t) {
  ::cfmakeraw(&t);
  // The character size is a field of several bits, and cfmakeraw has just set it to CS8. OR-ing
  // CS7 into that would still read as CS8, so the field is cleared first. The other flags go too,
  // as an earlier user of the port may have left them set.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD;
  switch (s.data_bits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    default: t.c_cflag |= CS8; break;
  }
  // PARENB alone means even parity; PARODD turns it into odd.
  if (s.parity != LineSettings::Parity::None) t.c_cflag |= PARENB;
  if (s.parity == LineSettings::Parity::Odd) t.c_cflag |= PARODD;
  if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
  // cfmakeraw clears IXON but leaves IXOFF, IXANY and INPCK, which could otherwise carry over from
  // an earlier use of the port.
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  // Without INPCK the input side does not check parity. With it, and with PARMRK cleared by
  // cfmakeraw, a byte with a parity error is read as a zero byte, or dropped if IGNPAR was already
  // set.
  if (s.parity != LineSettings::Parity::None) t.c_iflag |= INPCK;
  // The start and stop characters now control the flow and are not delivered as input. IXANY stays
  // off, so only the start character resumes stopped output.
  if (s.flow == LineSettings::Flow::Software) t.c_iflag |= IXON | IXOFF;
  if (s.flow == LineSettings::Flow::Hardware) t.c_cflag |= CRTSCTS;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  return t;
}

// Matches on phrases, so it depends on the wording errno_text gives. EBUSY reads "Device or
// resource busy" and gets the first hint, ENOENT "No such file or directory" the second; other
// errors get none.
std::string_view open_error_hint(std::string_view error_text) {
  if (error_text.find("Permission denied") != std::string_view::npos) return {};
  if (error_text.find("busy") != std::string_view::npos)
    return " \u2014 another program has it open. Close the other terminal, or check for a getty or ModemManager "
           "on this port.";
  if (error_text.find("No such file") != std::string_view::npos)
    return " \u2014 check the name; the adapter may not be plugged in.";
  return {};
}

AppError open_failed(std::string_view port, int err) {
  std::string text = errno_text(err);
  return AppError::other(fmt::format("Cannot open {}: {}{}", port, text, open_error_hint(text)));
}

namespace {

// B0 stands for "not in the table", which is unambiguous because no entry has it as its code.
// 115200 gives B115200; 250000 gives B0, and set_port_speed then takes the termios2 path.
speed_t classic_speed(std::uint32_t baud) {
  struct Rate {
    std::uint32_t baud;
    speed_t code;
  };
  static constexpr Rate rates[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
      {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
      {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
      {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
      {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  };
  for (const auto& r : rates)
    if (r.baud == baud) return r.code;
  return B0;
}

}  // namespace

int set_port_speed(int fd, std::uint32_t baud) {
  speed_t code = classic_speed(baud);
  if (code == B0) return termios2::set_speed(fd, baud);
  termios t{};
  // Starts from the settings in force, so the change of speed keeps the character size, parity and
  // flow control that open_serial_port has just applied.
  if (::tcgetattr(fd, &t) != 0) return errno;
  if (::cfsetispeed(&t, code) != 0 || ::cfsetospeed(&t, code) != 0) return errno;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return errno;
  return 0;
}

AppResult<std::unique_ptr<SerialPort>> open_serial_port(const SerialParams& params) {
  // Comes before the open, so a request with bad settings never touches the device.
  auto settings = check_line_settings(params);
  if (!settings) return unexpected(std::move(settings).error());
  // Never wait for carrier, never become our controlling terminal.
  UniqueFd fd(::open(params.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return unexpected(open_failed(params.port, errno));
  // Anything that is not a terminal (a file, a FIFO, another device) is refused before a
  // byte or a setting reaches it.
  termios t{};
  if (::tcgetattr(fd.get(), &t) != 0) return unexpected(open_failed(params.port, errno));
  // From here on another open of this device fails with EBUSY, unless the process has
  // CAP_SYS_ADMIN, and open_failed then adds the hint about another program.
  if (::ioctl(fd.get(), TIOCEXCL) != 0) return unexpected(open_failed(params.port, errno));
  t = line_termios(*settings, t);
  if (::tcsetattr(fd.get(), TCSANOW, &t) != 0) return unexpected(open_failed(params.port, errno));
  // set_port_speed hands back its errno as a value, so the message uses that and not the global
  // errno.
  if (int err = set_port_speed(fd.get(), settings->baud)) return unexpected(open_failed(params.port, err));
  return std::make_unique<SerialPort>(std::move(fd));
}

PortWait SerialPort::wait(bool want_write, int wake_fd, std::chrono::milliseconds timeout) {
  // POLLOUT is asked for only when a write is waiting. An idle port nearly always has room, so
  // asking every time would end each poll at once and keep the reader thread spinning.
  pollfd fds[2] = {{fd_.get(), static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0}, {wake_fd, POLLIN, 0}};
  int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
  PortWait w;
  if (n <= 0) return w;  // time-out or interruption
  // Only the port's own events are reported. When just wake_fd fired, all three flags stay false,
  // and run_serial_reader starts its next pass and collects the queued messages.
  w.readable = fds[0].revents & POLLIN;
  w.writable = fds[0].revents & POLLOUT;
  // poll reports these events without being asked. They can come together with POLLIN, so readable
  // and hangup may both be true while input is left.
  w.hangup = fds[0].revents & (POLLHUP | POLLERR | POLLNVAL);
  return w;
}

PortIoResult SerialPort::read(std::span<std::uint8_t> buf) {
  ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
  if (n > 0) return {static_cast<std::size_t>(n), 0};
  // A raw, non-blocking terminal reads 0 bytes only once it has been hung up.
  if (n == 0) return {0, EIO};
  // Nothing ready and an interrupted call both count as zero bytes without an error, so the reader
  // thread carries on instead of ending the connection.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
  return {0, errno};
}

PortIoResult SerialPort::write(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  ssize_t n = ::write(fd_.get(), data.data(), data.size());
  // The count may be less than asked for. If 60 of 100 bytes fit, PendingWrites moves its offset
  // to 60 and sends the other 40 on later passes.
  if (n >= 0) return {static_cast<std::size_t>(n), 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
  return {0, errno};
}

std::size_t SerialPort::output_pending() {
  int queued = 0;
  // A port that cannot report its queue counts as drained. PendingWrites holds a break back while
  // this is above 0, so a made-up count would block the messages behind it.
  if (::ioctl(fd_.get(), TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

int SerialPort::modem_line(int line, bool high) {
  // TIOCMBIS and TIOCMBIC change only the bits in the mask, so switching DTR leaves RTS alone.
  // serial_open ignores an error from here, while a failed break pulse ends the connection.
  if (::ioctl(fd_.get(), high ? TIOCMBIS : TIOCMBIC, &line) != 0) return errno;
  return 0;
}

int SerialPort::set_dtr(bool high) { return modem_line(TIOCM_DTR, high); }
int SerialPort::set_rts(bool high) { return modem_line(TIOCM_RTS, high); }

}  // namespace hv
