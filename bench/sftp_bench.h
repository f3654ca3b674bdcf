// What the SFTP benchmarks share: a private network namespace that the whole run happens in
// (server, relay and both clients meet on its loopback, so nothing collides with other
// programs' ports and no traffic leaves it), a relay that delays every byte to give a long
// round trip, and the timing of one OpenSSH `sftp -b` command.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fixtures/netns.h"
#include "fixtures/sshd_fixture.h"
#include "fixtures/subprocess.h"

namespace hv::bench {

// Ends the benchmark with a reason, prefixed with the program's name.
[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::exit(1);
}

// A network namespace of its own (loopback up), entered by this process before any thread
// or child exists, so that every later thread and child lives in it too.
class PrivateNetwork {
 public:
  PrivateNetwork() { ns_.enter_for_good(); }

 private:
  hv::test::NetNamespace ns_{"hvbench"};
};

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
      die(fmt::format("relay listen failed: {}", std::strerror(errno)));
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
    std::deque<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> marks;  // (end of a read, when it is due)
    bool in_eof = false;
    while (!stop_) {
      auto now = std::chrono::steady_clock::now();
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
      auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(100));
      if (!out_blocked && !marks.empty())
        wait = std::min<std::chrono::nanoseconds>(wait, std::max<std::chrono::nanoseconds>(marks.front().second - now, std::chrono::nanoseconds(0)));
      timespec ts{0, static_cast<long>(wait.count())};
      if (::ppoll(fds, nf, &ts, nullptr) <= 0) continue;
      if (nf > 0 && fds[0].fd == in && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        std::size_t at = tail % kRing;
        std::size_t room = std::min<std::uint64_t>(kRing - (tail - head), kRing - at);
        ssize_t r = ::recv(in, ring.get() + at, room, 0);
        if (r > 0) {
          tail += static_cast<std::uint64_t>(r);
          marks.emplace_back(tail, std::chrono::steady_clock::now() + delay_);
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

// The server of a benchmark run: key logins only; without PAM a login does not run the
// session scripts, whose time would only add noise to the OpenSSH figures it is taken off.
inline hv::test::SshdOptions bench_server_options() {
  hv::test::SshdOptions opts;
  opts.config = {"Subsystem sftp /usr/lib/openssh/sftp-server", "UsePAM no"};
  return opts;
}

// A HOME of the run's own for the OpenSSH client, and a local work folder; both removed at
// the end of the run.
struct BenchFolders {
  std::filesystem::path home, local;
  explicit BenchFolders(const std::string& name) {
    auto tmp = std::filesystem::temp_directory_path();
    home = tmp / fmt::format("hv-bench-home-{}", ::getpid());
    local = tmp / fmt::format("hv-bench-{}-{}", name, ::getpid());
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(local);
    ::setenv("HOME", home.c_str(), 1);
  }
  ~BenchFolders() {
    std::error_code ec;
    std::filesystem::remove_all(local, ec);
    std::filesystem::remove_all(home, ec);
  }
  BenchFolders(const BenchFolders&) = delete;
  BenchFolders& operator=(const BenchFolders&) = delete;
};

// The CPU seconds (user and system) that each live process of the server's connections has
// used so far: each connection's monitor, its session process and what that runs, such as
// sftp-server.
using ProcessCpu = std::map<pid_t, double>;
inline ProcessCpu connections_cpu(const hv::test::SshdFixture& s) {
  ProcessCpu out;
  for (pid_t p : s.connection_pids())
    if (auto t = hv::test::cpu_seconds(p)) out[p] = *t;  // none: ended since the listing
  return out;
}

// How busy the busiest of the server's processes was between two looks `secs` apart: its
// CPU time over `secs`. Near 1 that process is what limits the transfer (one process
// carries a connection's traffic, so it cannot use more than one processor).
inline double busiest_share(const ProcessCpu& before, const ProcessCpu& after, double secs) {
  double most = 0;
  for (const auto& [pid, t] : after) {
    auto b = before.find(pid);
    most = std::max(most, t - (b == before.end() ? 0 : b->second));
  }
  return secs > 0 ? most / secs : 0;
}

// A stream benchmark's four figures: MB/s, or the server's busy shares, for each side and
// direction (down: to us, a download or get; up: from us, an upload or put).
struct StreamFigures {
  double ours_down = 0, ours_up = 0, openssh_down = 0, openssh_up = 0;
  void keep_best(const StreamFigures& r) {
    ours_down = std::max(ours_down, r.ours_down);
    ours_up = std::max(ours_up, r.ours_up);
    openssh_down = std::max(openssh_down, r.openssh_down);
    openssh_up = std::max(openssh_up, r.openssh_up);
  }
  void add(const StreamFigures& r) {
    ours_down += r.ours_down, ours_up += r.ours_up, openssh_down += r.openssh_down, openssh_up += r.openssh_up;
  }
  StreamFigures over(int n) const { return {ours_down / n, ours_up / n, openssh_down / n, openssh_up / n}; }
};

// The line after a benchmark's rounds with the mean of their busy shares, `down` and `up`
// naming the directions: near 100 % the busiest server process is the limit, and a client
// is only as fast as it lets that process be.
inline void print_server_busy(const char* label, const char* down, const char* up, const StreamFigures& mean) {
  std::printf("%s server busy: %s ours %.0f %%, openssh %.0f %%; %s ours %.0f %%, openssh %.0f %%\n", label, down,
              100 * mean.ours_down, 100 * mean.openssh_down, up, 100 * mean.ours_up, 100 * mean.openssh_up);
}

// Runs `sftp -b` with `command` between two `pwd`s and returns how long `command` took
// (and in `server_busy`, when given, the busiest server process's share of that time):
// sftp echoes each batch line to its (line-buffered) output as it starts it, so the time
// from the command's echo to the next one leaves out the login and the session start-up.
inline double openssh_transfer(const hv::test::SshdFixture& s, int port, const std::filesystem::path& batch,
                               const std::string& command, double* server_busy = nullptr) {
  // The closing pause (a local command) keeps the connection up while the server's processes
  // are looked at: `pwd` asks the server nothing, and sftp would quit right after it.
  const char* tail = server_busy ? "!sleep 0.2\n" : "";
  hv::test::write_text_file(batch, "pwd\n" + command + "\npwd\n" + tail);
  std::string cmd = fmt::format(
      "sftp -b {} -F /dev/null -i {} -P {} -o BatchMode=yes -o StrictHostKeyChecking=no "
      "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR {}@{} 2>&1",
      batch.string(), s.private_key_path().string(), port, s.user(), s.host());
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) die("cannot start sftp");
  std::optional<std::chrono::steady_clock::time_point> started, ended;
  ProcessCpu cpu_at_start;
  std::string transcript;
  char line[4096];
  while (std::fgets(line, sizeof line, out)) {
    auto now = std::chrono::steady_clock::now();
    transcript += line;
    std::string_view l(line);
    if (l.rfind("sftp> ", 0) != 0) continue;
    if (l.substr(6) == command + "\n") {
      started = now;
      if (server_busy) cpu_at_start = connections_cpu(s);
    } else if (started && !ended) {
      ended = now;
      if (server_busy)
        *server_busy = busiest_share(cpu_at_start, connections_cpu(s),
                                     std::chrono::duration<double>(*ended - *started).count());
    }
  }
  int status = ::pclose(out);
  if (status != 0 || !started || !ended) die("sftp -b failed:\n" + transcript);
  return std::chrono::duration<double>(*ended - *started).count();
}

}  // namespace hv::bench
