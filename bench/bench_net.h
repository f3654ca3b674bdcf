// What the network benchmarks share: a private network namespace for a run, and a TCP
// relay on its loopback that delays every byte by a fixed time in each direction.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fixtures/subprocess.h"

namespace hv::bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] inline void net_die(const std::string& why) {
  std::fprintf(stderr, "bench: %s\n", why.c_str());
  std::exit(1);
}

// ---- the private network --------------------------------------------------------------

// A named network namespace with its loopback up, entered by this process before any thread
// or child exists, so that every later thread and child lives in it too.
class PrivateNetwork {
 public:
  PrivateNetwork() {
    remove_stale();
    name_ = fmt::format("hvbench-{}", ::getpid());
    auto add = test::run_process({"ip", "netns", "add", name_});
    if (!add.ok()) net_die("ip netns add failed: " + add.describe());
    auto up = test::run_process({"ip", "-n", name_, "link", "set", "lo", "up"});
    if (!up.ok()) net_die("bringing up the namespace's loopback failed: " + up.describe());
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) net_die(fmt::format("entering {} failed: {}", name_, std::strerror(errno)));
    ::close(fd);
  }
  ~PrivateNetwork() { test::run_process({"ip", "netns", "delete", name_}); }

 private:
  // Namespaces of earlier runs that died before removing theirs.
  static void remove_stale() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
      auto name = e.path().filename().string();
      if (name.rfind("hvbench-", 0) != 0) continue;
      pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + 8));
      if (pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH)) continue;
      test::run_process({"ip", "netns", "delete", name});
    }
  }
  std::string name_;
};

// ---- the delaying relay ---------------------------------------------------------------

// A TCP relay on 127.0.0.1 that hands every byte on `delay` after it arrived, in each
// direction, with no rate limit of its own: each direction of a connection is one thread
// with a 64 MiB ring, reading whatever the kernel has and sending what has come due.
class DelayRelay {
 public:
  DelayRelay(int target_port, std::chrono::microseconds delay) : target_(target_port), delay_(delay) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0)
      net_die(fmt::format("relay listen failed: {}", std::strerror(errno)));
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~DelayRelay() {
    stop_ = true;
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> pumps;
    {
      std::lock_guard lk(mu_);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
  }
  int port() const { return port_; }

 private:
  struct Link {
    int a = -1, b = -1;
    std::atomic<int> open_directions{2};
    ~Link() {
      ::close(a);
      ::close(b);
    }
  };

  static void tune(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(target_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      tune(client);
      tune(server);
      auto link = std::make_shared<Link>();
      link->a = client;
      link->b = server;
      std::lock_guard lk(mu_);
      pumps_.emplace_back([this, link] { pump(link->a, link->b); });
      pumps_.emplace_back([this, link] { pump(link->b, link->a); });
    }
  }

  // One direction: bytes from `in` leave on `out` once `delay_` has passed since they came.
  void pump(int in, int out) {
    constexpr std::size_t kRing = 64u << 20;
    std::unique_ptr<std::uint8_t[]> ring(new std::uint8_t[kRing]);
    std::uint64_t head = 0, tail = 0, due = 0;  // byte counters: sent, received, free to send
    std::deque<std::pair<std::uint64_t, Clock::time_point>> marks;  // (end of a read, when it is due)
    bool in_eof = false;
    while (!stop_) {
      auto now = Clock::now();
      while (!marks.empty() && marks.front().second <= now) {
        due = marks.front().first;
        marks.pop_front();
      }
      bool out_blocked = false;
      while (head < due) {
        std::size_t at = head % kRing;
        std::size_t n = std::min<std::uint64_t>(due - head, kRing - at);
        ssize_t w = ::send(out, ring.get() + at, n, MSG_NOSIGNAL);
        if (w > 0) {
          head += static_cast<std::uint64_t>(w);
          continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) out_blocked = true;
        else if (w < 0 && errno != EINTR) in_eof = true, head = tail = due, marks.clear();  // the far side is gone
        break;
      }
      if (in_eof && head == tail) break;
      pollfd fds[2];
      nfds_t nf = 0;
      if (!in_eof && tail - head < kRing) fds[nf++] = {in, POLLIN, 0};
      if (out_blocked) fds[nf++] = {out, POLLOUT, 0};
      auto wait = std::chrono::nanoseconds(100ms);
      if (!out_blocked && !marks.empty())
        wait = std::min<std::chrono::nanoseconds>(wait, std::max<std::chrono::nanoseconds>(marks.front().second - now, 0ns));
      timespec ts{0, static_cast<long>(wait.count())};
      if (::ppoll(fds, nf, &ts, nullptr) <= 0) continue;
      if (nf > 0 && fds[0].fd == in && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        std::size_t at = tail % kRing;
        std::size_t room = std::min<std::uint64_t>(kRing - (tail - head), kRing - at);
        ssize_t r = ::recv(in, ring.get() + at, room, 0);
        if (r > 0) {
          tail += static_cast<std::uint64_t>(r);
          marks.emplace_back(tail, Clock::now() + delay_);
        } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          in_eof = true;
        }
      }
    }
    ::shutdown(out, SHUT_WR);
  }

  int target_;
  std::chrono::microseconds delay_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
};

}  // namespace hv::bench
