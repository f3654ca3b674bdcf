// Plain TCP peers for forwarding tests: blocking client sockets whose waits are bounded
// (a lost end of data fails the test instead of hanging it), helpers to write and read to
// the end, a seeded byte pattern, and a server on 127.0.0.1 that serves each connection
// on a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hv::test {

// Every blocking socket call gives up after this long.
inline constexpr int kSocketTimeoutSeconds = 20;

inline void bound_waits(int fd, int seconds = kSocketTimeoutSeconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Connects to `address` (an IPv4 or IPv6 literal); -1 when that fails.
inline int connect_tcp(const std::string& address, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return -1;
  }
  int s = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  bound_waits(s);
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

inline int connect_local(std::uint16_t port) { return connect_tcp("127.0.0.1", port); }

inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `want` bytes, the end of the stream or `limit`, whichever comes first.
inline std::string read_some(int fd, std::size_t want, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<char> buf(65536);
  while (out.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// What a socket yielded up to its end: `eof` is a clean end of data, `reset` a connection
// reset, neither a time-out.
struct Received {
  std::string data;
  bool eof = false;
  bool reset = false;
};

inline Received read_to_end(int fd) {
  Received r;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) r.eof = true;
    else if (errno == ECONNRESET) r.reset = true;
    return r;
  }
}

// Writes `payload` (on a thread of its own, so that neither side waits for the other),
// shuts the sending side, reads to the end and closes the socket.
inline Received send_all_and_read(int fd, std::string_view payload) {
  std::thread writer([&] {
    write_all(fd, payload);
    ::shutdown(fd, SHUT_WR);
  });
  auto back = read_to_end(fd);
  writer.join();
  ::close(fd);
  return back;
}

// Exactly `n` bytes, or fewer when the peer ended or the wait ran out.
inline std::string read_exactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = ::recv(fd, out.data() + got, n - got, 0);
    if (k <= 0) break;
    got += static_cast<std::size_t>(k);
  }
  out.resize(got);
  return out;
}

inline std::string pattern(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Writes `data` into a stream whose far end echoes it while reading the echo, and returns
// what came back within `limit`. A short echo would leave the writer blocked, so the
// socket is then ended both ways for it to return.
inline std::string echo_round_trip(int fd, const std::string& data, std::chrono::milliseconds limit) {
  bool written = false;
  std::thread writer([&] { written = write_all(fd, data); });
  auto back = read_some(fd, data.size(), limit);
  if (back.size() < data.size()) ::shutdown(fd, SHUT_RDWR);
  writer.join();
  if (!written) back.clear();
  return back;
}

// A server on 127.0.0.1 that serves each connection it accepts on a thread of its own.
class LocalServer {
 public:
  // A `receive_buffer` fixes the accepted sockets' receive buffer (the kernel would grow
  // it to many megabytes), so that a server that does not read soon holds its peer back.
  explicit LocalServer(std::function<void(int)> serve, int receive_buffer = 0) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 512) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        bound_waits(c);
        ++accepted_;
        std::lock_guard lk(mu_);
        workers_.emplace_back([this, c] {
          serve_(c);
          ::close(c);
        });
      }
    });
  }
  ~LocalServer() {
    stop_ = true;
    accepter_.join();
    for (auto& w : workers_) w.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::thread accepter_;
};

// Copies what arrives back at once, and after the client's end of data adds a trailer:
// the way back must stay open after the client has shut its side.
inline void echo_then_trailer(int c, std::string_view trailer) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (!write_all(c, std::string_view(buf, static_cast<std::size_t>(n)))) return;
  }
  write_all(c, trailer);
  ::shutdown(c, SHUT_WR);
}

}  // namespace hv::test
