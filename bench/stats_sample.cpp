// How long one statistics sample takes: 200 `stats_sample` calls in sequence on one
// connection without a shell to the sshd fixture, against OpenSSH's client running the same
// script (`ssh host '<script>'`) over a shared master connection started before the clock,
// in the same run. The two take turns, one sample each, so that both meet the same machine
// load. Prints the median and 99th percentile of both and the client CPU time per sample
// (ours: this process; OpenSSH's: the reaped `ssh` clients).
#include <sys/resource.h>

#include <fmt/format.h>

#include "bench_mode.h"
#include "ssh_client_bench.h"
#include "stats/host_stats.h"

using namespace hv::bench;

namespace {

const int kRuns = hv::bench::bench_count(200, 10);
constexpr int kWarmUp = 5;

double cpu_ms(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto tv_ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return tv_ms(u.ru_utime) + tv_ms(u.ru_stime);
}

}  // namespace

int main() {
  ClientPair pair;
  auto& app = pair.app();
  const auto openssh_sample = pair.openssh_command(std::string(hv::kStatsScript));
  const hv::Json sample_args = {{"connectionId", pair.connection_id()}};

  std::vector<double> ours, openssh;
  double ours_cpu = 0, openssh_cpu = 0;
  int ours_failed = 0, openssh_failed = 0;
  for (int i = 0; i < kWarmUp + kRuns; ++i) {
    double c0 = cpu_ms(RUSAGE_SELF);
    auto t0 = Clock::now();
    auto r = hv::test::invoke(app, "stats_sample", sample_args);
    auto t1 = Clock::now();
    double c1 = cpu_ms(RUSAGE_SELF), k1 = cpu_ms(RUSAGE_CHILDREN);
    int rc = run(openssh_sample);
    auto t2 = Clock::now();
    double k2 = cpu_ms(RUSAGE_CHILDREN);
    if (!r.ok && ++ours_failed <= 3) std::fprintf(stderr, "stats_sample failed: %s\n", r.error().c_str());
    if (rc != 0) ++openssh_failed;
    if (i < kWarmUp) continue;
    ours.push_back(ms(t1 - t0));
    openssh.push_back(ms(t2 - t1));
    ours_cpu += c1 - c0;
    openssh_cpu += k2 - k1;
  }

  const double ours_median = quantile(ours, 0.5), openssh_median = quantile(openssh, 0.5);
  std::printf("samples: %d each; failed: ours %d, openssh %d\n", kRuns, ours_failed, openssh_failed);
  std::printf("ours:    median %.2f ms, p99 %.2f ms, client CPU %.2f ms per sample\n", ours_median,
              quantile(ours, 0.99), ours_cpu / kRuns);
  std::printf("openssh: median %.2f ms, p99 %.2f ms, client CPU %.2f ms per sample\n", openssh_median,
              quantile(openssh, 0.99), openssh_cpu / kRuns);
  std::printf("stats_sample: ours %.2f ms, openssh %.2f ms, ratio %.2f\n", ours_median, openssh_median,
              ours_median / openssh_median);
  return ours_failed == 0 && openssh_failed == 0 ? 0 : 1;
}
