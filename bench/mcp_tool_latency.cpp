// How long one tools/call takes through the MCP SDK's own client: 2,000 calls of
// list_ssh_sessions with one session shared (the sshd fixture's), against our server started
// through the application's commands, and against the SDK's own server
// (bench/mcp/reference_server.mjs) answering the same text, in the same run. One client
// process drives both, in alternating batches of 200, so that both meet the same load.
// Prints the median and 99th percentile of both.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "bench_mode.h"
#include "fixtures/subprocess.h"
#include "mcp/mcp_state.h"
#include "mcp/tools.h"
#include "ssh/ssh_state.h"
#include "ssh_client_bench.h"
#include "support/mcp_peer.h"
#include "support/run_task.h"

using namespace hv::bench;

namespace {

const int kCalls = hv::bench::bench_count(2000, 40);
const int kBatch = hv::bench::bench_count(200, 20);
constexpr std::string_view kToken = "bench-token-0123456789abcdefghijklmnopq";

}  // namespace

int main() {
  std::filesystem::path peer;
  try {
    peer = hv::test::mcp_peer_folder();
  } catch (const std::exception& e) {
    die(e.what());
  }
  hv::test::TempDir tmp("hv-bench-mcp");
  // Beside the installed packages, so that it resolves them; replaced by a rename, since
  // another run may be starting it.
  auto staged = peer / fmt::format("reference_server.mjs.new.{}", ::getpid());
  std::filesystem::copy_file(std::filesystem::path(HALVARAN_FIXTURES_DIR) / "../../bench/mcp/reference_server.mjs",
                             staged, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(staged, peer / "reference_server.mjs");

  hv::test::SshdFixture server;
  auto shell = std::make_shared<hv::test::RecordingShell>();
  hv::Application app;
  app.set_handle(shell);
  hv::global_mcp_state().reset_for_tests();
  hv::setup_app(app, app.take_setup_mcp());
  hv::Json params = hv::test::key_login_params(server);
  params["shell"] = false;
  auto connected = hv::test::invoke(app, "ssh_connect", {{"params", params}});
  if (!connected.ok) die("ssh_connect failed: " + connected.error());
  auto id = connected.value.at("connectionId").get<std::string>();
  if (!hv::test::invoke(app, "mcp_expose", {{"connectionId", id}, {"name", "web"}, {"mode", "ask"}}).ok)
    die("mcp_expose failed");
  auto started = hv::test::invoke(app, "mcp_start", {{"port", 0}, {"token", std::string(kToken)}});
  if (!started.ok) die("mcp_start failed: " + started.error());
  auto ours_port = started.value.get<std::uint16_t>();

  // The reference answers exactly what ours does.
  auto listed = hv::test::run_task(hv::mcp::call_tool("list_ssh_sessions", hv::Json::object(),
                                                      app.states().shared<hv::SshState>()));
  hv::test::write_text_file(tmp / "text", listed.text);
  int ref_port = hv::test::free_tcp_port();
  hv::test::ProcessOptions in_peer;
  in_peer.cwd = peer;
  auto reference = hv::test::spawn_daemon(
      {"node", (peer / "reference_server.mjs").string(), std::to_string(ref_port), std::string(kToken),
       (tmp / "text").string()},
      tmp / "reference.log", in_peer);
  for (int i = 0; i < 800 && !hv::test::port_accepts(ref_port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!hv::test::port_accepts(ref_port)) die("the reference server did not start: " + hv::test::read_text_file(tmp / "reference.log"));

  auto r = hv::test::run_mcp_script(
      peer, "latency_client.mjs",
      {std::to_string(kCalls), std::to_string(kBatch), fmt::format("http://127.0.0.1:{}/mcp", ours_port),
       std::string(kToken), fmt::format("http://127.0.0.1:{}/mcp", ref_port), std::string(kToken)},
      std::chrono::minutes(10));
  hv::test::stop_daemon(reference);
  hv::test::invoke(app, "mcp_stop");
  hv::test::invoke(app, "ssh_disconnect", {{"connectionId", id}});
  if (!r.ok()) die("the client failed: " + r.describe());
  auto seen = nlohmann::json::parse(r.out);
  auto ours = seen.at("a").get<std::vector<double>>();
  auto ref = seen.at("b").get<std::vector<double>>();
  if (ours.size() != static_cast<std::size_t>(kCalls) || ref.size() != ours.size()) die("calls are missing");
  if (seen.at("textA") != seen.at("textB") || seen.at("textA") != listed.text) die("the two servers answered differently");

  const double ours_median = quantile(ours, 0.5), ref_median = quantile(ref, 0.5);
  std::printf("calls: %d each, in batches of %d\n", kCalls, kBatch);
  std::printf("ours:      median %.2f ms, p99 %.2f ms, max %.2f ms\n", ours_median, quantile(ours, 0.99),
              quantile(ours, 1.0));
  std::printf("reference: median %.2f ms, p99 %.2f ms, max %.2f ms\n", ref_median, quantile(ref, 0.99),
              quantile(ref, 1.0));
  std::printf("mcp_tool_latency: ours %.2f ms, reference %.2f ms, ratio %.2f\n", ours_median, ref_median,
              ours_median / ref_median);
  return 0;
}
