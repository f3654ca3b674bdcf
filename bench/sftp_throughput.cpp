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
// Each round also prints how busy the busiest server process (sshd or sftp-server) was
// during each transfer: near 100 % that process is the limit for the client.
// Every transfer is checked (size and SHA-256) before its time counts. Each figure is the
// best of `HV_BENCH_REPS` runs (default 8 over loopback, 3 over the relay; see
// kLoopbackReps). For profiling one side alone, HV_BENCH_SIDE=ours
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
#include <map>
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

#include "app/application.h"
#include "fixtures/sshd_fixture.h"
#include "bench_mode.h"
#include "sftp_bench.h"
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

const std::uint64_t kFileBytes = hv::bench::bench_bytes(512ull * 1024 * 1024);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using hv::bench::DelayRelay;
using hv::bench::die;
using hv::bench::openssh_transfer;
using hv::bench::PrivateNetwork;

using hv::test::run_task;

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

// ---- ours -----------------------------------------------------------------------------

struct Ours {
  hv::Application app;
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
    const int tid = std::stoi(e.path().filename().string());
    if (auto t = hv::test::cpu_seconds(::getpid(), tid)) out[tid] = *t;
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

using Figures = hv::bench::StreamFigures;  // down: get, up: put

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
  Figures busy_sum;  // the busiest server process's share of each transfer's time, summed
  for (int rep = 0; rep < reps; ++rep) {
    Figures r, busy;  // this round's, printed so that a run's spread shows
    if (run_openssh) {
      // One transfer by `sftp -b`: MB/s once its result checked out.
      auto openssh = [&](const std::string& command, const fs::path& result, const char* what, double& busy_share) {
        double secs = openssh_transfer(server, port, batch, command, &busy_share);
        verify(result, digest, what);
        return mb / secs;
      };
      r.openssh_down = openssh(get_command, local_get, "openssh get", busy.openssh_down);
      r.openssh_up = openssh(put_command, remote_put, "openssh put", busy.openssh_up);
    }
    if (run_ours) {
      // One transfer on a connection of its own: MB/s once its result checked out.
      auto ours_transfer = [&](auto transfer, const fs::path& result, const char* what, double& busy_share) {
        Ours ours(server, port);
        auto c0 = thread_cpu();
        const auto cpu = hv::bench::connections_cpu(server);
        double secs = transfer(ours);
        busy_share = hv::bench::busiest_share(cpu, hv::bench::connections_cpu(server), secs);
        print_cpu(c0, thread_cpu(), secs);
        verify(result, digest, what);
        return mb / secs;
      };
      r.ours_down = ours_transfer([&](Ours& o) { return o.get(remote_source, local_get); }, local_get, "our get",
                                  busy.ours_down);
      r.ours_up = ours_transfer([&](Ours& o) { return o.put(source, remote_put.string()); }, remote_put, "our put",
                                busy.ours_up);
    }
    f.keep_best(r);
    busy_sum.add(busy);
    std::printf(
        "  %s run %d: get ours %.1f, openssh %.1f; put ours %.1f, openssh %.1f MB/s"
        " (server busy: get %.0f %%, %.0f %%; put %.0f %%, %.0f %%)\n",
        label, rep + 1, r.ours_down, r.openssh_down, r.ours_up, r.openssh_up, 100 * busy.ours_down,
        100 * busy.openssh_down, 100 * busy.ours_up, 100 * busy.openssh_up);
    std::fflush(stdout);
  }
  std::printf("%s get: ours %.1f MB/s, openssh %.1f MB/s\n", label, f.ours_down, f.openssh_down);
  std::printf("%s put: ours %.1f MB/s, openssh %.1f MB/s\n", label, f.ours_up, f.openssh_up);
  hv::bench::print_server_busy(label, "get", "put", busy_sum.over(reps));
  std::fflush(stdout);
  return f;
}

}  // namespace

int main() {
  if (::geteuid() != 0) die("needs root (a network namespace and the test account)");
  ::signal(SIGPIPE, SIG_IGN);
  PrivateNetwork net;

  const int loopback_reps = hv::bench::bench_reps(hv::bench::kLoopbackReps);
  const int reps = hv::bench::bench_reps(3);

  hv::bench::BenchFolders folders("sftp");
  const fs::path& local_dir = folders.local;

  Figures loopback, delayed;
  {
    hv::test::SshdFixture server(hv::bench::bench_server_options());
    // The source lives in the account's scratch folder: the server reads it for downloads,
    // and the clients read the same file for uploads.
    auto source = server.scratch_dir() / "source.bin";
    make_random_file(source, kFileBytes);
    fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    const std::string digest = sha256_of(source);

    const char* only = std::getenv("HV_BENCH_PATH");
    if (!only || std::string(only) != "rtt20") loopback = measure("loopback", server, server.port(), source, digest, local_dir, loopback_reps);
    if (!only || std::string(only) != "loopback") {
      DelayRelay relay(server.port(), 10ms);
      delayed = measure("rtt20", server, relay.port(), source, digest, local_dir, reps);
    }
    std::error_code ec;
    fs::remove(source, ec);
  }

  std::printf("sftp_throughput loopback: get ratio %.2f, put ratio %.2f\n", loopback.ours_down / loopback.openssh_down,
              loopback.ours_up / loopback.openssh_up);
  std::printf("sftp_throughput rtt20: get ratio %.2f, put ratio %.2f\n", delayed.ours_down / delayed.openssh_down,
              delayed.ours_up / delayed.openssh_up);
  return 0;
}
