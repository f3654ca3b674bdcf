// A socat pseudo-terminal pair as the far end of a serial port: what one end takes, the
// other gives. The test opens one end as the port and drives the other directly.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "fixtures/subprocess.h"
#include "lib/unique_fd.h"

namespace hv::test {

class PtyPair {
 public:
  PtyPair() : dir_("halvaran-serial") {
    auto log = dir_ / "socat.log";
    daemon_ = spawn_daemon({"socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"}, log);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    static const std::regex pty_line("PTY is (/dev/pts/[0-9]+)");
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = std::filesystem::exists(log) ? read_text_file(log) : std::string();
      std::vector<std::string> names;
      for (std::sregex_iterator it(text.begin(), text.end(), pty_line), end; it != end; ++it)
        names.push_back((*it)[1]);
      // socat starts copying once both ends exist and it has said so.
      if (names.size() == 2 && text.find("starting data transfer loop") != std::string::npos) {
        port_ = names[0];
        far_ = names[1];
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop_daemon(daemon_);
    throw std::runtime_error("socat did not report its two pseudo-terminals");
  }
  ~PtyPair() { stop(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  // The end the test opens as a serial port, and the far end.
  const std::string& port() const { return port_; }
  const std::string& far() const { return far_; }

  // Opens the far end in raw mode, blocking or not.
  UniqueFd open_far(bool blocking = true) const {
    UniqueFd fd(::open(far_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | (blocking ? 0 : O_NONBLOCK)));
    if (!fd) throw std::runtime_error("cannot open the far end " + far_);
    termios t{};
    ::tcgetattr(fd.get(), &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd.get(), TCSANOW, &t);
    return fd;
  }

  // Ends socat: both pseudo-terminals hang up.
  void stop() {
    if (daemon_.running()) stop_daemon(daemon_, std::chrono::seconds(2));
  }

 private:
  TempDir dir_;
  Daemon daemon_;
  std::string port_, far_;
};

// How many descriptors of this process refer to `path`.
inline int descriptors_on(const std::string& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code ec2;
    if (std::filesystem::read_symlink(e.path(), ec2).string() == path) ++n;
  }
  return n;
}

// Reads exactly `n` bytes (or what came within `timeout`) from a blocking or non-blocking fd.
inline std::string read_exactly(int fd, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

inline void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
        continue;
      }
      throw std::runtime_error("write to the far end failed");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace hv::test
