// How fast bytes move through a local tunnel of ours (`ssh_connect` + `tunnel_start`),
// against OpenSSH's `ssh -N -L` to the same sshd in the same run: 1 GiB down (from a source
// behind the tunnel) and 1 GiB up (to a sink behind it), each the best of `HV_BENCH_REPS`
// runs (default 8 over loopback, 3 over the relay; see kLoopbackReps). Both sides are held
// to one cipher by the server's configuration.
// Twice: straight over loopback, and through a relay that delays every byte by 10 ms each
// way (a 20 ms round trip).
//
// The run happens inside a network namespace of its own (see sftp_bench.h): server, relay,
// source, sink and both clients meet on its loopback. Needs root (namespace, test account).
//
// A figure is the bytes over the time from connecting to the tunnel's local port to the far
// end having all of them (the sink for up, this program for down), without login and
// tunnel start-up (see warm_up). Each round also prints how busy the busiest server
// process was during each transfer: near 100 % the server is the limit for that client. HV_BENCH_SIDE=ours or =openssh runs one side alone (for profiling);
// HV_BENCH_PATH=loopback or =rtt20 measures one path only, HV_BENCH_WAY=down or =up one
// direction only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/application.h"
#include "bench_mode.h"
#include "stream_bench.h"
#include "fixtures/sshd_fixture.h"
#include "sftp_bench.h"
#include "support/connect_params.h"
#include "support/invoke.h"
#include "support/recording_shell.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::uint64_t kBytes = hv::bench::bench_bytes(1ull << 30);
constexpr std::size_t kChunk = hv::bench::kStreamChunk;
constexpr const char* kCipher = "aes256-gcm@openssh.com";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "tunnel_throughput: %s\n", why.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int listen_local() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
    die(fmt::format("listen failed: {}", std::strerror(errno)));
  return fd;
}
int port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}
int connect_local(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

using hv::bench::send_all_bytes;

// Reads until `total` bytes came or the stream ended; the count read, also kept in `seen`
// as it grows when given.
std::uint64_t read_bytes(int fd, std::uint64_t total, std::atomic<std::uint64_t>* seen = nullptr) {
  std::vector<char> buf(kChunk);
  std::uint64_t got = 0;
  while (got < total) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    got += static_cast<std::uint64_t>(r);
    if (seen) seen->store(got, std::memory_order_relaxed);
  }
  return got;
}

// The far ends behind the tunnels: a source that sends kBytes to whoever connects, and a
// sink that reads kBytes and notes when the last one came.
class Ends {
 public:
  Ends() : source_fd_(listen_local()), sink_fd_(listen_local()) {
    source_ = std::thread([this] { serve(source_fd_, true); });
    sink_ = std::thread([this] { serve(sink_fd_, false); });
  }
  ~Ends() {
    stop_ = true;
    ::shutdown(source_fd_, SHUT_RDWR);
    ::shutdown(sink_fd_, SHUT_RDWR);
    source_.join();
    sink_.join();
    ::close(source_fd_);
    ::close(sink_fd_);
  }
  int source_port() const { return port_of(source_fd_); }
  int sink_port() const { return port_of(sink_fd_); }

  void reset() {
    std::lock_guard lk(mu_);
    sink_done_.reset();
    sink_count_ = 0;
    sink_seen_ = 0;
  }
  // When the sink had all bytes (nullopt when it did not within `limit`), and its count:
  // what it has read so far of a connection it still reads (a stream that stopped short).
  std::pair<std::optional<Clock::time_point>, std::uint64_t> wait_sink(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return sink_done_.has_value(); });
    return {sink_done_, std::max(sink_count_, sink_seen_.load())};
  }

 private:
  void serve(int listen_fd, bool source) {
    while (!stop_) {
      int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      if (source) {
        send_all_bytes(c, kBytes);
      } else {
        auto got = read_bytes(c, kBytes, &sink_seen_);
        auto now = Clock::now();
        std::lock_guard lk(mu_);
        sink_count_ = got;
        if (got == kBytes) sink_done_ = now;
        cv_.notify_all();
      }
      // Lets the peer close first, so the tunnel sees an orderly end.
      ::shutdown(c, SHUT_WR);
      std::vector<char> drain(kChunk);
      while (::recv(c, drain.data(), drain.size(), 0) > 0) {
      }
      ::close(c);
    }
  }

  int source_fd_, sink_fd_;
  std::atomic<bool> stop_{false};
  std::thread source_, sink_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> sink_done_;
  std::uint64_t sink_count_ = 0;
  std::atomic<std::uint64_t> sink_seen_{0};
};

// One download through the tunnel at `port`: seconds.
double down(int port) {
  auto t0 = Clock::now();
  int fd = connect_local(port);
  if (fd < 0) die("cannot reach the tunnel");
  auto got = read_bytes(fd, kBytes);
  double t = seconds(Clock::now() - t0);
  ::close(fd);
  if (got != kBytes) die(fmt::format("down: {} bytes came, not {}", got, kBytes));
  return t;
}

// One upload through the tunnel at `port` to the sink: seconds until the sink had it all.
double up(Ends& ends, int port) {
  ends.reset();
  auto t0 = Clock::now();
  int fd = connect_local(port);
  if (fd < 0) die("cannot reach the tunnel");
  if (!send_all_bytes(fd, kBytes)) die("up: the tunnel closed early");
  auto [done, count] = ends.wait_sink(300s);
  ::shutdown(fd, SHUT_WR);
  read_bytes(fd, 1);  // the sink's end
  ::close(fd);
  if (!done) die(fmt::format("up: the sink had {} bytes, not {}", count, kBytes));
  return seconds(*done - t0);
}

// One short exchange through the sink's tunnel before anything is timed. The server starts
// a login's session process only after authentication, and the first channel it is asked
// for waits for that process (tens of milliseconds, more through the relay). OpenSSH's
// client makes requests of its own before it listens, so without this only our first figure
// would carry that wait.
void warm_up(int sink_port) {
  int fd = connect_local(sink_port);
  if (fd < 0) die("cannot reach the tunnel");
  const char b = 0;
  if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1) die("warm-up: the tunnel closed early");
  ::shutdown(fd, SHUT_WR);
  read_bytes(fd, 1);  // nothing comes: this waits for the sink's end
  ::close(fd);
}

// Our side: one Application, one connection and two local tunnels (to source and sink).
struct Ours {
  hv::Application app;
  std::string conn;
  int source_port = 0, sink_port = 0;

  Ours(const hv::test::SshdFixture& s, int port, const Ends& ends) {
    app.set_handle(std::make_shared<hv::test::RecordingShell>());
    hv::Json params = hv::test::key_login_params(s, port);
    params["shell"] = false;
    auto a = hv::test::invoke(app, "ssh_connect", {{"params", params}});
    if (!a.ok) die("ssh_connect failed: " + a.error() + "\n" + s.log());
    conn = a.value.at("connectionId").get<std::string>();
    source_port = start("down", ends.source_port());
    sink_port = start("up", ends.sink_port());
  }
  int start(const std::string& id, int dest) {
    int port = hv::test::free_tcp_port();
    hv::Json spec{{"id", id},           {"kind", "local"},       {"sessionId", "bench-" + id},
                  {"listenHost", "127.0.0.1"}, {"listenPort", port}, {"destHost", "127.0.0.1"},
                  {"destPort", dest},   {"connectionId", conn}};
    auto a = hv::test::invoke(app, "tunnel_start", {{"tunnel", spec}});
    if (!a.ok) die("tunnel_start failed: " + a.error());
    return port;
  }
  ~Ours() {
    hv::test::invoke(app, "tunnel_stop", {{"tunnelId", "down"}});
    hv::test::invoke(app, "tunnel_stop", {{"tunnelId", "up"}});
    hv::test::invoke(app, "ssh_disconnect", {{"connectionId", conn}});
  }
};

// OpenSSH's side: `ssh -N` with the same two forwards.
struct OpenSsh {
  hv::test::Daemon ssh;
  int source_port = 0, sink_port = 0;

  OpenSsh(const hv::test::SshdFixture& s, int port, const Ends& ends, const fs::path& log) {
    source_port = hv::test::free_tcp_port();
    sink_port = hv::test::free_tcp_port();
    ssh = hv::test::spawn_daemon(
        {"ssh", "-N", "-F", "/dev/null", "-i", s.private_key_path().string(), "-p", std::to_string(port), "-o",
         "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
         "LogLevel=ERROR", "-o", "ExitOnForwardFailure=yes", "-o", std::string("Ciphers=") + kCipher, "-L",
         fmt::format("127.0.0.1:{}:127.0.0.1:{}", source_port, ends.source_port()), "-L",
         fmt::format("127.0.0.1:{}:127.0.0.1:{}", sink_port, ends.sink_port()), fmt::format("{}@{}", s.user(), s.host())},
        log);
    // Ready once both forwards listen.
    for (int i = 0; i < 200; ++i) {
      if (listening(source_port) && listening(sink_port)) return;
      if (hv::test::child_exited(ssh.pid)) die("ssh -N ended: " + hv::test::read_text_file(log));
      std::this_thread::sleep_for(50ms);
    }
    die("ssh -N did not listen in time");
  }
  static bool listening(int port) {
    // A connection test would open a channel to the source; /proc shows the listener instead.
    auto text = hv::test::read_text_file("/proc/net/tcp");
    return text.find(fmt::format("0100007F:{:04X} 00000000:0000 0A", port)) != std::string::npos;
  }
  ~OpenSsh() { hv::test::stop_daemon(ssh); }
};

using Figures = hv::bench::StreamFigures;

// Runs one transfer: its seconds, and in `busy` the busiest server process's CPU time
// during it over those seconds.
template <class Transfer>
double watched(const hv::test::SshdFixture& server, Transfer&& transfer, double& busy) {
  const auto cpu = hv::bench::connections_cpu(server);
  const double secs = transfer();
  busy = hv::bench::busiest_share(cpu, hv::bench::connections_cpu(server), secs);
  return secs;
}

Figures measure(const char* label, hv::test::SshdFixture& server, int port, Ends& ends, const fs::path& dir, int reps) {
  const double mb = kBytes / 1e6;
  const char* side = std::getenv("HV_BENCH_SIDE");
  const bool run_openssh = !side || std::string(side) != "ours";
  const bool run_ours = !side || std::string(side) != "openssh";
  const char* way = std::getenv("HV_BENCH_WAY");
  const bool run_down = !way || std::string(way) != "up";
  const bool run_up = !way || std::string(way) != "down";
  Figures f, busy_sum;  // MB/s, best of the rounds; the server's busy shares, summed
  for (int rep = 0; rep < reps; ++rep) {
    Figures r, busy;  // this round's, printed so that a run's spread shows
    // One connection of each side per round, down then up.
    auto both_ways = [&](auto& c, double& down_mbs, double& up_mbs, double& down_busy, double& up_busy) {
      warm_up(c.sink_port);
      if (run_down) down_mbs = mb / watched(server, [&] { return down(c.source_port); }, down_busy);
      if (run_up) up_mbs = mb / watched(server, [&] { return up(ends, c.sink_port); }, up_busy);
    };
    if (run_openssh) {
      OpenSsh o(server, port, ends, dir / "ssh.log");
      both_ways(o, r.openssh_down, r.openssh_up, busy.openssh_down, busy.openssh_up);
    }
    if (run_ours) {
      Ours o(server, port, ends);
      both_ways(o, r.ours_down, r.ours_up, busy.ours_down, busy.ours_up);
    }
    f.keep_best(r);
    busy_sum.add(busy);
    std::printf(
        "  %s run %d: down ours %.1f, openssh %.1f; up ours %.1f, openssh %.1f MB/s"
        " (server busy: down %.0f %%, %.0f %%; up %.0f %%, %.0f %%)\n",
        label, rep + 1, r.ours_down, r.openssh_down, r.ours_up, r.openssh_up, 100 * busy.ours_down,
        100 * busy.openssh_down, 100 * busy.ours_up, 100 * busy.openssh_up);
    std::fflush(stdout);
  }
  std::printf("%s down: ours %.1f MB/s, openssh %.1f MB/s\n", label, f.ours_down, f.openssh_down);
  std::printf("%s up: ours %.1f MB/s, openssh %.1f MB/s\n", label, f.ours_up, f.openssh_up);
  hv::bench::print_server_busy(label, "down", "up", busy_sum.over(reps));
  std::fflush(stdout);
  return f;
}

}  // namespace

int main() {
  if (::geteuid() != 0) die("needs root (a network namespace and the test account)");
  ::signal(SIGPIPE, SIG_IGN);
  hv::bench::PrivateNetwork net;

  const int loopback_reps = hv::bench::bench_reps(hv::bench::kLoopbackReps);
  const int reps = hv::bench::bench_reps(3);
  hv::bench::BenchFolders folders("tunnel");  // HOME: host keys learned on first contact land there
  const auto& dir = folders.local;

  std::printf("cipher: %s (both sides), %llu MiB each way\n", kCipher,
              static_cast<unsigned long long>(kBytes >> 20));
  Figures loopback, delayed;
  {
    hv::test::SshdOptions opts;
    // Key logins only and one cipher for every client; without PAM a login runs no
    // session scripts, whose time would only add noise.
    opts.config = {"UsePAM no", std::string("Ciphers ") + kCipher, "AllowTcpForwarding yes"};
    hv::test::SshdFixture server(opts);
    Ends ends;
    const char* only = std::getenv("HV_BENCH_PATH");
    if (!only || std::string(only) != "rtt20") loopback = measure("loopback", server, server.port(), ends, dir, loopback_reps);
    if (!only || std::string(only) != "loopback") {
      hv::bench::DelayRelay relay(server.port(), 10ms);
      delayed = measure("rtt20", server, relay.port(), ends, dir, reps);
    }
  }

  std::printf("tunnel_throughput loopback: down ratio %.2f, up ratio %.2f\n", loopback.ours_down / loopback.openssh_down,
              loopback.ours_up / loopback.openssh_up);
  std::printf("tunnel_throughput rtt20: down ratio %.2f, up ratio %.2f\n", delayed.ours_down / delayed.openssh_down,
              delayed.ours_up / delayed.openssh_up);
  return 0;
}
