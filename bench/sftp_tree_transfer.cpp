// How fast a tree of many small files moves: 2,000 files of 1 to 64 KiB in 60 folders,
// uploaded with `sftp_upload_batch` and downloaded with `sftp_download_batch`, against
// OpenSSH's `sftp -b` with `put -r` and `get -r` on the same server in the same run. Twice:
// straight over loopback, and through a relay that delays every byte by 10 ms each way (a
// 20 ms round trip), where the cost of waiting on each request shows.
//
// The run happens inside a network namespace of its own (see sftp_bench.h). Needs root.
// Figures are tree bytes over transfer time: for OpenSSH the time from sftp starting the
// batch's command to its starting the next one; for ours from the command's call to its
// answer, with the SSH connection and the SFTP session opened before the clock starts and
// every progress event serialised as the shell would. Every tree is checked file by file
// before its time counts. HV_BENCH_PATH=loopback or HV_BENCH_PATH=rtt20 measures one path
// only.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/application.h"
#include "bench_mode.h"
#include "fixtures/sshd_fixture.h"
#include "sftp/ssh_glue.h"
#include "sftp_bench.h"
#include "ssh/ssh_state.h"
#include "support/connect_params.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "support/run_task.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using hv::bench::DelayRelay;
using hv::bench::die;
using hv::bench::openssh_transfer;
using hv::bench::PrivateNetwork;
using hv::test::run_task;

namespace {

const int kFiles = hv::bench::bench_count(2000, 60);
constexpr int kGroups = 6;         // top-level folders of the tree
constexpr int kSubfolders = 9;     // folders inside each: 6 + 54 = 60 folders in all

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Builds the tree under `root` and returns its bytes.
std::uint64_t make_tree(const fs::path& root) {
  std::mt19937_64 rng(0x7eee);
  std::vector<fs::path> folders;
  for (int g = 0; g < kGroups; ++g) {
    auto group = root / fmt::format("group{}", g);
    folders.push_back(group);
    for (int s = 0; s < kSubfolders; ++s) folders.push_back(group / fmt::format("sub{}", s));
  }
  for (const auto& f : folders) fs::create_directories(f);
  std::uint64_t bytes = 0;
  std::string data;
  for (int i = 0; i < kFiles; ++i) {
    std::size_t size = 1024 + rng() % (63 * 1024 + 1);
    data.resize(size);
    for (auto& c : data) c = char(rng());
    std::ofstream(folders[i % folders.size()] / fmt::format("file{}.bin", i), std::ios::binary) << data;
    bytes += size;
  }
  for (const auto& e : fs::recursive_directory_iterator(root))
    fs::permissions(e.path(), e.is_directory() ? fs::perms(0755) : fs::perms(0644));
  fs::permissions(root, fs::perms(0755));
  return bytes;
}

// A copy counts only when it holds every file of the source, byte for byte, and nothing else.
void verify_tree(const fs::path& source, const fs::path& copy, const std::string& what) {
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(source)) {
    if (!e.is_regular_file()) continue;
    ++files;
    auto other = copy / fs::relative(e.path(), source);
    if (slurp(e.path()) != slurp(other)) die(fmt::format("{}: {} differs from the source", what, other.string()));
  }
  std::size_t copied = 0;
  for (const auto& e : fs::recursive_directory_iterator(copy)) copied += e.is_regular_file();
  if (copied != files) die(fmt::format("{}: {} files, not {}", what, copied, files));
}

struct Ours {
  hv::Application app;
  std::shared_ptr<hv::test::RecordingShell> shell = std::make_shared<hv::test::RecordingShell>();
  std::string id;
  std::shared_ptr<hv::SftpSession> sftp;
  std::atomic<std::size_t> events{0};
  std::atomic<std::size_t> event_bytes{0};

  Ours(const hv::test::SshdFixture& s, int port) {
    app.set_handle(shell);
    // Each event is turned into its JSON text, as the shell does before it hands it on.
    shell->on_event([this](const hv::test::RecordingShell::Event& e) {
      event_bytes += e.payload.dump().size();
      ++events;
    });
    auto a = hv::test::invoke(app, "ssh_connect", {{"params", hv::test::key_login_params(s, port)}});
    if (!a.ok) die("ssh_connect failed: " + a.error() + "\n" + s.log());
    id = a.value.at("connectionId").get<std::string>();
    auto conn = run_task(hv::lookup_connection(app.state<hv::SshState>(), id));
    if (!conn) die("no connection record: " + conn.error().display());
    auto session = run_task(hv::open_sftp_session(*conn));
    if (!session) die("opening the SFTP session failed: " + session.error().display());
    sftp = *session;
  }
  ~Ours() {
    shell->on_event({});
    sftp.reset();
    hv::test::invoke(app, "ssh_disconnect", {{"connectionId", id}});
  }

  double run(const std::string& command, hv::Json args) {
    args["connectionId"] = id;
    auto t0 = Clock::now();
    auto a = hv::test::invoke(app, command, std::move(args));
    double t = seconds(Clock::now() - t0);
    if (!a.ok) die(command + " failed: " + a.error());
    if (a.value != kFiles) die(fmt::format("{} moved {} files, not {}", command, a.value.dump(), kFiles));
    return t;
  }
};

struct Figures {
  double ours_get = 0, ours_put = 0, openssh_get = 0, openssh_put = 0;  // MB/s
};

Figures measure(const char* label, hv::test::SshdFixture& server, int port, const fs::path& source,
                std::uint64_t bytes, const fs::path& local_dir) {
  const double mb = double(bytes) / 1e6;
  const auto remote_dir = server.scratch_dir();
  const auto& acct = server.account();
  auto fresh_remote = [&](const std::string& name) {
    auto p = remote_dir / name;
    fs::remove_all(p);
    fs::create_directory(p);
    if (::chown(p.c_str(), acct.uid, acct.gid) != 0) die("cannot hand " + p.string() + " to the account");
    return p;
  };
  auto fresh_local = [&](const std::string& name) {
    auto p = local_dir / name;
    fs::remove_all(p);
    fs::create_directory(p);
    return p;
  };
  const auto batch = local_dir / "transfer.batch";
  const std::string tree = source.filename().string();
  Figures f;

  auto got = fresh_local("openssh-get");
  double t = openssh_transfer(server, port, batch, fmt::format("get -r {} {}", source.string(), got.string()));
  verify_tree(source, got / tree, "openssh get");
  f.openssh_get = mb / t;
  auto put = fresh_remote("openssh-put");
  t = openssh_transfer(server, port, batch, fmt::format("put -r {} {}", source.string(), put.string()));
  verify_tree(source, put / tree, "openssh put");
  f.openssh_put = mb / t;
  fs::remove_all(got);
  fs::remove_all(put);

  {
    Ours ours(server, port);
    got = fresh_local("ours-get");
    t = ours.run("sftp_download_batch", {{"transferId", "bench-get"},
                                         {"items", {{{"remotePath", source.string()}, {"localPath", ""}}}},
                                         {"target", {{"dir", got.string()}}}});
    verify_tree(source, got / tree, "our get");
    f.ours_get = mb / t;
    std::printf("%s get: %zu events, %zu bytes of event text\n", label, ours.events.load(), ours.event_bytes.load());
    ours.events = 0;
    ours.event_bytes = 0;
    put = fresh_remote("ours-put");
    t = ours.run("sftp_upload_batch",
                 {{"transferId", "bench-put"}, {"localPaths", {source.string()}}, {"remoteDir", put.string()}});
    verify_tree(source, put / tree, "our put");
    f.ours_put = mb / t;
    std::printf("%s put: %zu events, %zu bytes of event text\n", label, ours.events.load(), ours.event_bytes.load());
  }
  fs::remove_all(got);
  fs::remove_all(put);
  std::printf("%s get: ours %.2f MB/s, openssh %.2f MB/s\n", label, f.ours_get, f.openssh_get);
  std::printf("%s put: ours %.2f MB/s, openssh %.2f MB/s\n", label, f.ours_put, f.openssh_put);
  std::fflush(stdout);
  return f;
}

}  // namespace

int main() {
  if (::geteuid() != 0) die("needs root (a network namespace and the test account)");
  ::signal(SIGPIPE, SIG_IGN);
  PrivateNetwork net;

  hv::bench::BenchFolders folders("tree");
  const fs::path& local_dir = folders.local;

  Figures loopback, delayed;
  {
    hv::test::SshdFixture server(hv::bench::bench_server_options());
    // The source lives in the account's scratch folder: the server reads it for downloads,
    // and the clients read the same tree for uploads.
    auto source = server.scratch_dir() / "tree";
    const std::uint64_t bytes = make_tree(source);
    std::printf("tree: %d files, %d folders, %.1f MB\n", kFiles, kGroups * (kSubfolders + 1), double(bytes) / 1e6);

    const char* only = std::getenv("HV_BENCH_PATH");
    if (!only || std::string(only) != "rtt20") loopback = measure("loopback", server, server.port(), source, bytes, local_dir);
    if (!only || std::string(only) != "loopback") {
      DelayRelay relay(server.port(), 10ms);
      delayed = measure("rtt20", server, relay.port(), source, bytes, local_dir);
    }
    std::error_code ec;
    fs::remove_all(source, ec);
  }

  std::printf("sftp_tree_transfer loopback: get ratio %.2f, put ratio %.2f\n", loopback.ours_get / loopback.openssh_get,
              loopback.ours_put / loopback.openssh_put);
  std::printf("sftp_tree_transfer rtt20: get ratio %.2f, put ratio %.2f\n", delayed.ours_get / delayed.openssh_get,
              delayed.ours_put / delayed.openssh_put);
  return 0;
}
