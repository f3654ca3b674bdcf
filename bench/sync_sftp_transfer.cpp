// How long one vault transfer over SFTP takes: one download and one upload of a 1 MiB blob
// by the sync back-end, each on a connection of its own (connect, host-key check, key
// login, SFTP start, the file, the end), against OpenSSH's `sftp -b` doing a get and a put
// in two invocations with the same key and server. The two sides are interleaved, and each
// figure is the median of `HV_BENCH_REPS` rounds (default 7), so that a busy machine swings
// both alike. Needs root (the sshd fixture's test account).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_mode.h"
#include "fixtures/sshd_fixture.h"
#include "support/run_task.h"
#include "sync/sftp_backend.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using hv::bench::median;
using hv::bench::seconds;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "sync_sftp_transfer: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  using namespace hv;
  test::TempDir home{"halvaran-bench-home"};
  ::setenv("HOME", home.path().c_str(), 1);
  fs::create_directories(home.path() / ".ssh");
  test::SshdFixture sshd;
  sshd.write_known_hosts(home.path() / ".ssh" / "known_hosts");
  fs::path dir = sshd.scratch_dir();
  fs::path local = home.path() / "blob";
  std::vector<std::uint8_t> blob(1 << 20);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
  std::ofstream(local, std::ios::binary).write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));

  SyncConfig c;
  c.provider = "sftp";
  c.endpoint = sshd.host();
  c.port = static_cast<std::uint16_t>(sshd.port());
  c.username = sshd.user();
  c.private_key_path = sshd.private_key_path().string();
  c.remote_path = dir.filename().string();

  auto sftp_batch = [&](const std::string& command) {
    fs::path batch = home.path() / "batch";
    std::ofstream(batch, std::ios::trunc) << command << "\n";
    auto r = test::run_process({"sftp", "-q", "-b", batch.string(), "-i", sshd.private_key_path().string(), "-P",
                                std::to_string(sshd.port()), "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                                "UserKnownHostsFile=" + (home.path() / ".ssh" / "known_hosts").string(), "-o",
                                "StrictHostKeyChecking=yes", sshd.user() + "@" + sshd.host()});
    if (!r.ok()) die("sftp: " + r.describe());
  };
  const std::string remote = (dir / "reference.bin").string();

  int reps = bench::bench_reps(7, 3);
  std::vector<double> ours, theirs;
  std::printf("blob 1 MiB, key login, loopback; %d rounds each\n", reps);
  for (int i = 0; i < reps; ++i) {
    auto t0 = Clock::now();
    auto up = test::run_task(sftp_upload_vault(c, blob, false));
    if (!up) die("upload: " + up.error().display());
    auto down = test::run_task(sftp_download_vault(c));
    if (!down || !down->has_value() || **down != blob) die("download did not return the blob");
    ours.push_back(seconds(Clock::now() - t0));

    auto t1 = Clock::now();
    sftp_batch(fmt::format("put {} {}", local.string(), remote));
    sftp_batch(fmt::format("get {} {}", remote, (home.path() / "back").string()));
    theirs.push_back(seconds(Clock::now() - t1));
    std::printf("  round %d: ours %.3f s, sftp %.3f s\n", i + 1, ours.back(), theirs.back());
  }
  double o = median(ours), s = median(theirs);
  std::printf("sync_sftp_transfer: ours %.3f s, sftp %.3f s, ratio %.2f\n", o, s, o / s);
  return 0;
}
