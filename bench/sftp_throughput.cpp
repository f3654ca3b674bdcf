// How fast a file moves through our SFTP client: download and upload of a 512 MiB file over
// the "sftp" subsystem of an ssh_connect session, against OpenSSH's `sftp -b` on the same
// server in the same run. Twice: straight over loopback, and through a relay that delays
// every byte by 10 ms each way (a 20 ms round trip), which is where pipelining and window
// handling show.
//
// The whole run happens inside a network namespace of its own: the server, the relay and
// both clients meet on that namespace's loopback, so nothing collides with ports of other
// programs on the machine and no traffic leaves it. Needs root (namespace, test account).
//
// Figures are file bytes over transfer time, without login and session start-up on either
// side: for OpenSSH the time from sftp starting the batch's transfer command to its starting
// the next one; for ours from opening the remote file to its close.
// Every transfer is checked (size and SHA-256) before its time counts. Each figure is the
// best of `HV_BENCH_REPS` runs (default 3). For profiling one side alone, HV_BENCH_SIDE=ours
// or HV_BENCH_SIDE=openssh skips the other (the ratios are then meaningless), and
// HV_BENCH_THREADS=1 prints the CPU time of each of this process's threads during our runs;
// HV_BENCH_PATH=loopback or HV_BENCH_PATH=rtt20 measures one path only.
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "fixtures/netns.h"
#include "fixtures/sshd_fixture.h"
#include "lib/app.h"
#include "sftp/ssh_glue.h"
#include "ssh/ssh_state.h"
#include "support/connect_params.h"
#include "support/run_task.h"
#include "support/invoke.h"
#include "support/recording_shell.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kFileBytes = 512ull * 1024 * 1024;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "sftp_throughput: %s\n", why.c_str());
  std::exit(1);
}

using hv::test::run_task;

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

// ---- files ----------------------------------------------------------------------------

void make_random_file(const fs::path& p, std::uint64_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + p.string());
  std::mt19937_64 rng(0x5eed);
  std::vector<std::uint64_t> block(1u << 17);  // 1 MiB
  for (std::uint64_t done = 0; done < size; done += block.size() * 8) {
    for (auto& w : block) w = rng();
    if (::write(fd, block.data(), block.size() * 8) != static_cast<ssize_t>(block.size() * 8)) die("short write");
  }
  ::close(fd);
}

std::string sha256_of(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "missing";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(1u << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// A transfer counts only when its result is the source, byte for byte.
void verify(const fs::path& p, const std::string& want, const std::string& what) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec || size != kFileBytes) die(fmt::format("{}: {} has {} bytes, not {}", what, p.string(), ec ? 0 : size, kFileBytes));
  if (sha256_of(p) != want) die(fmt::format("{}: {} differs from the source", what, p.string()));
  fs::remove(p, ec);
}

// ---- OpenSSH --------------------------------------------------------------------------

// Runs `sftp -b` with `command` between two `pwd`s and returns how long `command` took:
// sftp echoes each batch line to its (line-buffered) output as it starts it, so the time
// from the command's echo to the next one leaves out the login and the session start-up.
double openssh_transfer(const hv::test::SshdFixture& s, int port, const fs::path& batch, const std::string& command) {
  hv::test::write_text_file(batch, "pwd\n" + command + "\npwd\n");
  std::string cmd = fmt::format(
      "sftp -b {} -F /dev/null -i {} -P {} -o BatchMode=yes -o StrictHostKeyChecking=no "
      "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR {}@{} 2>&1",
      batch.string(), s.private_key_path().string(), port, s.user(), s.host());
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) die("cannot start sftp");
  std::optional<Clock::time_point> started, ended;
  std::string transcript;
  char line[4096];
  while (std::fgets(line, sizeof line, out)) {
    auto now = Clock::now();
    transcript += line;
    std::string_view l(line);
    if (l.rfind("sftp> ", 0) != 0) continue;
    if (l.substr(6) == command + "\n") started = now;
    else if (started && !ended) ended = now;
  }
  int status = ::pclose(out);
  if (status != 0 || !started || !ended) die("sftp -b failed:\n" + transcript);
  return seconds(*ended - *started);
}

// ---- ours -----------------------------------------------------------------------------

struct Ours {
  hv::App app;
  std::string id;
  std::shared_ptr<hv::SftpSession> sftp;

  Ours(const hv::test::SshdFixture& s, int port) {
    app.set_handle(std::make_shared<hv::test::RecordingShell>());
    hv::Json params = hv::test::key_login_params(s, port);
    auto a = hv::test::invoke(app, "ssh_connect", {{"params", params}});
    if (!a.ok) die("ssh_connect failed: " + a.error());
    id = a.value.at("connectionId").get<std::string>();
    auto conn = run_task(hv::lookup_connection(app.state<hv::SshState>(), id));
    if (!conn) die("no connection record: " + conn.error().display());
    auto session = run_task(hv::open_sftp_session(*conn));
    if (!session) die("opening the SFTP session failed: " + session.error().display());
    sftp = *session;
  }
  ~Ours() {
    sftp.reset();
    hv::test::invoke(app, "ssh_disconnect", {{"connectionId", id}});
  }

  double get(const std::string& remote, const fs::path& local) {
    int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot create " + local.string());
    auto t0 = Clock::now();
    auto h = run_task(sftp->open(remote, hv::sftp::kOpenRead, {}));
    if (!h) die("open failed: " + h.error().display());
    auto n = run_task(sftp->read_pipelined(*h, 0, [fd](std::uint64_t off, std::span<const std::uint8_t> d) -> hv::AppResult<void> {
      for (std::size_t done = 0; done < d.size();) {
        ssize_t w = ::pwrite(fd, d.data() + done, d.size() - done, static_cast<off_t>(off + done));
        if (w <= 0) return hv::unexpected(hv::AppError::io_errno(errno));
        done += static_cast<std::size_t>(w);
      }
      return {};
    }));
    if (!n) die("read failed: " + n.error().display());
    if (auto c = run_task(sftp->close(*h)); !c) die("close failed: " + c.error().display());
    ::close(fd);
    return seconds(Clock::now() - t0);
  }

  double put(const fs::path& local, const std::string& remote) {
    int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open " + local.string());
    auto t0 = Clock::now();
    hv::sftp::Attrs attrs;
    attrs.permissions = 0644;
    auto h = run_task(sftp->open(remote, hv::sftp::kOpenWrite | hv::sftp::kOpenCreate | hv::sftp::kOpenTruncate, attrs));
    if (!h) die("open failed: " + h.error().display());
    auto n = run_task(sftp->write_pipelined(*h, 0, [fd](std::span<std::uint8_t> buf) -> hv::AppResult<std::size_t> {
      std::size_t got = 0;
      while (got < buf.size()) {
        ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
        if (r < 0) return hv::unexpected(hv::AppError::io_errno(errno));
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
      }
      return got;
    }));
    if (!n) die("write failed: " + n.error().display());
    if (auto c = run_task(sftp->close(*h)); !c) die("close failed: " + c.error().display());
    ::close(fd);
    return seconds(Clock::now() - t0);
  }
};

std::map<int, double> thread_cpu() {
  std::map<int, double> out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    std::getline(in, line);
    auto rp = line.rfind(')');
    std::istringstream rest(line.substr(rp + 2));
    std::string f;
    std::vector<std::string> fields;
    while (rest >> f) fields.push_back(f);
    out[std::stoi(e.path().filename().string())] = (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
  }
  return out;
}
void print_cpu(const std::map<int, double>& a, const std::map<int, double>& b, double wall) {
  if (!std::getenv("HV_BENCH_THREADS")) return;
  std::string s;
  for (auto& [tid, t] : b) {
    double d = t - (a.count(tid) ? a.at(tid) : 0);
    if (d > 0.02) s += fmt::format(" {}:{:.2f}", tid, d);
  }
  std::printf("  cpu over %.2f s wall:%s\n", wall, s.c_str());
}

struct Figures {
  double ours_get = 0, ours_put = 0, openssh_get = 0, openssh_put = 0;  // MB/s
};

Figures measure(const char* label, hv::test::SshdFixture& server, int port, const fs::path& source,
                const std::string& digest, const fs::path& local_dir, int reps) {
  const double mb = kFileBytes / 1e6;
  const auto remote_dir = server.scratch_dir();
  const std::string remote_source = source.string();
  const auto remote_put = remote_dir / "put.bin";
  const auto local_get = local_dir / "get.bin";
  Figures f;

  const auto batch = local_dir / "transfer.batch";
  const std::string get_command = fmt::format("get {} {}", remote_source, local_get.string());
  const std::string put_command = fmt::format("put {} {}", source.string(), remote_put.string());

  const char* side = std::getenv("HV_BENCH_SIDE");
  const bool run_openssh = !side || std::string(side) != "ours";
  const bool run_ours = !side || std::string(side) != "openssh";
  for (int rep = 0; rep < reps; ++rep) {
    double t = 0;
    if (run_openssh) {
      t = openssh_transfer(server, port, batch, get_command);
      verify(local_get, digest, "openssh get");
      f.openssh_get = std::max(f.openssh_get, mb / t);
      t = openssh_transfer(server, port, batch, put_command);
      verify(remote_put, digest, "openssh put");
      f.openssh_put = std::max(f.openssh_put, mb / t);
    }
    if (!run_ours) continue;
    {
      Ours ours(server, port);
      auto c0 = thread_cpu();
      t = ours.get(remote_source, local_get);
      print_cpu(c0, thread_cpu(), t);
      verify(local_get, digest, "our get");
      f.ours_get = std::max(f.ours_get, mb / t);
    }
    {
      Ours ours(server, port);
      auto c0 = thread_cpu();
      t = ours.put(source, remote_put.string());
      print_cpu(c0, thread_cpu(), t);
      verify(remote_put, digest, "our put");
      f.ours_put = std::max(f.ours_put, mb / t);
    }
    std::fflush(stdout);
  }
  std::printf("%s get: ours %.1f MB/s, openssh %.1f MB/s\n", label, f.ours_get, f.openssh_get);
  std::printf("%s put: ours %.1f MB/s, openssh %.1f MB/s\n", label, f.ours_put, f.openssh_put);
  std::fflush(stdout);
  return f;
}

}  // namespace

int main() {
  if (::geteuid() != 0) die("needs root (a network namespace and the test account)");
  ::signal(SIGPIPE, SIG_IGN);
  // Every later thread and child lives in the namespace: it is entered before any exists.
  hv::test::NetNamespace net("hvbench");
  net.enter_for_good();

  int reps = 3;
  if (const char* r = std::getenv("HV_BENCH_REPS"); r && std::atoi(r) > 0) reps = std::atoi(r);

  auto home = fs::temp_directory_path() / fmt::format("hv-bench-home-{}", ::getpid());
  auto local_dir = fs::temp_directory_path() / fmt::format("hv-bench-sftp-{}", ::getpid());
  fs::create_directories(home);
  fs::create_directories(local_dir);
  ::setenv("HOME", home.c_str(), 1);

  Figures loopback, delayed;
  {
    hv::test::SshdOptions opts;
    // Key logins only; without PAM a login does not run the session scripts, whose time
    // would only add noise to the OpenSSH figures it is taken off.
    opts.config = {"Subsystem sftp /usr/lib/openssh/sftp-server", "UsePAM no"};
    hv::test::SshdFixture server(opts);
    // The source lives in the account's scratch folder: the server reads it for downloads,
    // and the clients read the same file for uploads.
    auto source = server.scratch_dir() / "source.bin";
    make_random_file(source, kFileBytes);
    fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    const std::string digest = sha256_of(source);

    const char* only = std::getenv("HV_BENCH_PATH");
    if (!only || std::string(only) != "rtt20") loopback = measure("loopback", server, server.port(), source, digest, local_dir, reps);
    if (!only || std::string(only) != "loopback") {
      DelayRelay relay(server.port(), 10ms);
      delayed = measure("rtt20", server, relay.port(), source, digest, local_dir, reps);
    }
    std::error_code ec;
    fs::remove(source, ec);
  }
  std::error_code ec;
  fs::remove_all(local_dir, ec);
  fs::remove_all(home, ec);

  std::printf("sftp_throughput loopback: get ratio %.2f, put ratio %.2f\n", loopback.ours_get / loopback.openssh_get,
              loopback.ours_put / loopback.openssh_put);
  std::printf("sftp_throughput rtt20: get ratio %.2f, put ratio %.2f\n", delayed.ours_get / delayed.openssh_get,
              delayed.ours_put / delayed.openssh_put);
  return 0;
}
