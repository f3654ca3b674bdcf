// How long the assistant waits for a one-off command: 300 `run_ssh_command` calls of `true`
// in sequence through the MCP SDK's own client (tests/mcp/peer/command_client.mjs) on a
// session shared in mode auto, against OpenSSH's client running `ssh host true` over a
// shared master connection (started before the clock) to the same sshd, in the same run.
// Compares the medians.
#include <nlohmann/json.hpp>

#include "app/application.h"
#include "bench_mode.h"
#include "mcp/mcp_state.h"
#include "ssh_client_bench.h"
#include "support/mcp_peer.h"

using namespace hv::bench;

namespace {

const int kRuns = hv::bench::bench_count(300, 10);
constexpr int kWarmUp = 5;
constexpr std::string_view kToken = "abcdefghijklmnopqrstuvwxyz012345";

}  // namespace

int main() {
  ClientPair pair;
  auto& app = pair.app();
  hv::setup_app(app, app.take_setup_mcp());

  // The bridge works on a session with a shell, as the user shares it.
  hv::Json params = hv::test::key_login_params(pair.server());
  auto connected = hv::test::invoke(app, "ssh_connect", {{"params", params}});
  if (!connected.ok) die("ssh_connect failed: " + connected.error());
  const auto id = connected.value.at("connectionId").get<std::string>();
  auto started = hv::test::invoke(app, "mcp_start", {{"port", 0}, {"token", std::string(kToken)}});
  if (!started.ok) die("mcp_start failed: " + started.error());
  const auto port = started.value.get<std::uint16_t>();
  if (!hv::test::invoke(app, "mcp_expose", {{"connectionId", id}, {"name", "bench"}, {"mode", "auto"}}).ok)
    die("mcp_expose failed");

  auto client = hv::test::run_mcp_script(hv::test::mcp_peer_folder(), "command_client.mjs",
                                         {fmt::format("http://127.0.0.1:{}/mcp", port), std::string(kToken), "repeat",
                                          "bench", "true", std::to_string(kWarmUp + kRuns)},
                                         std::chrono::minutes(10));
  if (!client.ok()) die("the SDK client failed: " + client.describe());
  auto seen = nlohmann::json::parse(client.out);
  std::vector<double> ours;
  for (std::size_t i = kWarmUp; i < seen.at("ms").size(); ++i) ours.push_back(seen.at("ms")[i].get<double>());
  const auto ours_failed = seen.at("unexpected").size();
  if (ours_failed > 0) std::fprintf(stderr, "unexpected results: %s\n", seen.at("unexpected").dump().c_str());

  const auto openssh_true = pair.openssh_command("true");
  std::vector<double> openssh;
  int openssh_failed = 0;
  for (int i = 0; i < kWarmUp + kRuns; ++i) {
    auto t0 = Clock::now();
    int rc = run(openssh_true);
    auto t1 = Clock::now();
    if (rc != 0) ++openssh_failed;
    if (i >= kWarmUp) openssh.push_back(ms(t1 - t0));
  }
  hv::test::invoke(app, "mcp_stop");
  hv::test::invoke(app, "ssh_disconnect", {{"connectionId", id}});

  const double ours_median = quantile(ours, 0.5), openssh_median = quantile(openssh, 0.5);
  std::printf("calls: %d each; failed: ours %zu, openssh %d\n", kRuns, ours_failed, openssh_failed);
  std::printf("ours:    median %.2f ms, p99 %.2f ms\n", ours_median, quantile(ours, 0.99));
  std::printf("openssh: median %.2f ms, p99 %.2f ms\n", openssh_median, quantile(openssh, 0.99));
  std::printf("mcp_command_latency: ours %.2f ms, reference %.2f ms, ratio %.2f\n", ours_median, openssh_median,
              ours_median / openssh_median);
  return ours_failed == 0 && openssh_failed == 0 ? 0 : 1;
}
