// How fast the WebDAV back-end moves a vault: `upload_remote_vault` then
// `download_remote_vault` of a 32 MiB blob against Apache mod_dav on 127.0.0.1, against the
// curl tool doing `-T` then `-o` on the same URL with the same credentials. The two are
// interleaved, and each figure is the median of `HV_BENCH_REPS` rounds (default 7).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_mode.h"
#include "fixtures/subprocess.h"
#include "support/run_task.h"
#include "sync/apache_peer.h"
#include "sync/operations.h"
#include "sync/webdav_backend.h"

using Clock = std::chrono::steady_clock;

using hv::bench::median;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "sync_webdav: %s\n", why.c_str());
  std::exit(1);
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main() {
  using namespace hv;
  const std::uint64_t size = bench::bench_bytes(32ull << 20);
  const int reps = bench::bench_reps(7, 7);
  test::ApacheDav dav;
  SyncConfig config = dav.config("/");
  test::TempDir tmp{"halvaran-bench-sync"};
  std::vector<std::uint8_t> blob(size);
  for (std::uint64_t i = 0; i < size; ++i) blob[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  test::write_text_file(tmp / "blob", std::string(blob.begin(), blob.end()));
  const std::string url = webdav_vault_url(config);
  const std::string user = fmt::format("{}:{}", test::ApacheDav::kUser, test::ApacheDav::kPassword);

  std::vector<double> ours, curl;
  for (int r = 0; r < reps; ++r) {
    // The upload consumes its blob, as the sync commands hand over the sealed one: the copy
    // is made before the clock starts.
    std::vector<std::uint8_t> sealed = blob;
    auto t = Clock::now();
    auto up = test::run_task(upload_remote_vault(config, std::move(sealed)));
    if (!up) die(up.error().display());
    auto down = test::run_task(download_remote_vault(config));
    if (!down || !*down || (*down)->size() != size) die("the download did not give the blob back");
    ours.push_back(since(t));

    t = Clock::now();
    test::run_checked({"curl", "-sSf", "-u", user, "-T", (tmp / "blob").string(), url});
    test::run_checked({"curl", "-sSf", "-u", user, "-o", (tmp / "back").string(), url});
    curl.push_back(since(t));
    if (std::filesystem::file_size(tmp / "back") != size) die("curl did not give the blob back");
  }
  double o = median(ours), c = median(curl);
  std::printf("upload then download of %llu MiB, median of %d rounds\n",
              static_cast<unsigned long long>(size >> 20), reps);
  std::printf("sync_webdav_transfer: ours %.3f s, curl %.3f s, ratio %.2f\n", o, c, o / c);
  return 0;
}
