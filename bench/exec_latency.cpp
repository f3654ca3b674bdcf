// How long a one-off command takes on an open connection: 300 `true` commands in sequence
// through `ssh_exec` on one connection to the sshd fixture, against OpenSSH's client
// running `ssh host true` over a shared master connection (ControlMaster, started before
// the clock) to the same server, in the same run. The two take turns, one command each, so
// that both meet the same machine load. Prints the median and 99th percentile of both.
#include <signal.h>

#include <fmt/format.h>

#include "bench_mode.h"
#include "ssh_client_bench.h"

using namespace hv::bench;

namespace {

const int kRuns = hv::bench::bench_count(300, 10);
constexpr int kWarmUp = 5;

}  // namespace

int main() {
  ClientPair pair;
  auto& app = pair.app();
  const auto openssh_true = pair.openssh_command("true");
  const hv::Json exec_args = {{"connectionId", pair.connection_id()}, {"command", "true"}};

  std::vector<double> ours, openssh;
  int ours_failed = 0, openssh_failed = 0;
  for (int i = 0; i < kWarmUp + kRuns; ++i) {
    auto t0 = Clock::now();
    auto r = hv::test::invoke(app, "ssh_exec", exec_args);
    auto t1 = Clock::now();
    int rc = run(openssh_true);
    auto t2 = Clock::now();
    if (!r.ok) {
      if (++ours_failed <= 3) std::fprintf(stderr, "ssh_exec failed: %s\n", r.error().c_str());
    }
    if (rc != 0) ++openssh_failed;
    if (i < kWarmUp) continue;
    ours.push_back(ms(t1 - t0));
    openssh.push_back(ms(t2 - t1));
  }

  const double ours_median = quantile(ours, 0.5), ours_p99 = quantile(ours, 0.99);
  const double openssh_median = quantile(openssh, 0.5), openssh_p99 = quantile(openssh, 0.99);
  std::printf("commands: %d each; failed: ours %d, openssh %d\n", kRuns, ours_failed, openssh_failed);
  std::printf("ours:    median %.2f ms, p99 %.2f ms, max %.2f ms\n", ours_median, ours_p99, quantile(ours, 1.0));
  std::printf("openssh: median %.2f ms, p99 %.2f ms, max %.2f ms\n", openssh_median, openssh_p99,
              quantile(openssh, 1.0));
  std::printf("exec_latency: ours %.2f ms, openssh %.2f ms, ratio %.2f\n", ours_median, openssh_median,
              ours_median / openssh_median);
  return ours_failed == 0 && openssh_failed == 0 ? 0 : 1;
}
