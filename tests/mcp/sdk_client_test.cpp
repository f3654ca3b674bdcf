// Our MCP server against the pinned clients of tests/mcp/peer: the SDK's own client
// (initialize, tools/list, a tool call with a shared session, a slow call whose progress
// keeps its time-out from running out, and the same call timing out and being cancelled)
// and the Inspector CLI listing the tools.
#include <gtest/gtest.h>

#include "fixtures/sshd_fixture.h"
#include "mcp/mcp_http.h"
#include "mcp/tools.h"
#include "mcp_test_support.h"
#include "support/connect_params.h"
#include "support/mcp_peer.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using test::kToken;

// Shared between the coroutine, which the server runs, and the test thread that polls it, so the
// flag is atomic. The hook and the call each hold it by shared_ptr.
struct SlowProbe {
  std::atomic<bool> cancelled{false};
};

// Lasts about five seconds, reporting progress every second.
Task<mcp::ToolOutcome> slow_call(mcp::CallContext context, std::shared_ptr<SlowProbe> probe) {
  // Cancellation arrives as an exception out of `co_await sleep_for`. The handler notes it and
  // rethrows, so a cancelled call ends without ever reaching the `co_return` below.
  try {
    for (int i = 1; i <= 5; ++i) {
      // Each step is reported before its sleep: "step 1" goes out at once, and "step 5" about a
      // second before the result. A client whose time-out is shorter than the whole call can
      // therefore still see progress first.
      context.report_progress(fmt::format("step {}", i));
      co_await sleep_for(1s);
    }
  } catch (...) {
    probe->cancelled = true;
    throw;
  }
  co_return mcp::ToolOutcome{mcp::ToolOutcome::Kind::Text, 0, "slow done"};
}

// Runs a Node client as a separate process against a server started in this one. Only
// run_ssh_command is replaced, by slow_call; the other tools run for real.
class McpSdkPeer : public test::McpApp {
 protected:
  void SetUp() override {
    McpApp::SetUp();
    // FAIL() returns from SetUp, so with no peer folder neither the hook nor the server is set up.
    // GoogleTest then skips the test body but still runs TearDown, which has to cope with a server
    // that was never started.
    try {
      folder_ = test::mcp_peer_folder();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    mcp::set_call_test_hook([probe = probe_](std::string_view name,
                                             mcp::CallContext context) -> std::optional<Task<mcp::ToolOutcome>> {
      // An empty optional hands the call on to the real tool, which is how the "basic" scenario
      // gets a genuine session list.
      if (name != "run_ssh_command") return std::nullopt;
      return slow_call(std::move(context), probe);
    });
    port_ = start_any();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    // The hook is set through a free function and not on the fixture, so it would stay in place
    // for later tests if it were not cleared here.
    mcp::set_call_test_hook(nullptr);
    McpApp::TearDown();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/mcp", port_); }
  // The SDK client's account of one scenario.
  Json client(const std::string& scenario) {
    auto r = test::run_mcp_script(folder_, "sdk_client.mjs", {url(), std::string(kToken), scenario});
    EXPECT_TRUE(r.ok()) << scenario << ": " << r.describe();
    // A failed script has already been recorded by the EXPECT above; the empty object avoids
    // parsing output that may not be JSON, at the price of follow-on mismatches in the caller.
    if (!r.ok()) return Json::object();
    return Json::parse(r.out);
  }

  std::filesystem::path folder_;
  std::shared_ptr<SlowProbe> probe_ = std::make_shared<SlowProbe>();
  std::uint16_t port_ = 0;
};

TEST_F(McpSdkPeer, InitializesListsToolsAndCallsTheSessionList) {
  test::SshdFixture server;
  auto a = test::invoke(*app_, "ssh_connect", {{"params", test::key_login_params(server)}});
  ASSERT_TRUE(a.ok) << a.error();
  auto id = a.value.at("connectionId").get<std::string>();
  ASSERT_TRUE(expose(id, "web", "ask").ok);

  auto seen = client("basic");
  EXPECT_EQ(seen["serverVersion"]["name"], "halvaran");
  EXPECT_EQ(seen["serverVersion"]["version"], "0.21.0");
  EXPECT_EQ(seen["capabilities"].dump(), R"({"tools":{}})");
  // The size counts UTF-8 bytes, so any edit to the server's instructions that changes their
  // length must change this number as well.
  EXPECT_EQ(seen["instructions"].get<std::string>().size(), 830u);
  // What the client parsed is what we list, member for member.
  EXPECT_EQ(seen["tools"], Json::parse(mcp::dump_for_client(mcp::tools_list_result().at("tools"))));
  std::vector<std::string> names;
  for (const auto& t : seen["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"list_remote_directory", "list_ssh_sessions", "read_remote_file",
                                             "run_ssh_command", "write_remote_file"}));
  auto user = test::key_login_params(server).at("username").get<std::string>();
  EXPECT_EQ(seen["sessions"]["isError"], false);
  // The mode "ask" given to expose() comes back here in words, as "read and write, each change
  // confirmed by the user".
  EXPECT_EQ(seen["sessions"]["content"][0]["text"],
            fmt::format("web \u2014 {}@127.0.0.1 \u2014 read and write, each change confirmed by the user \u2014 id {}",
                        user, id));
  test::invoke(*app_, "ssh_disconnect", {{"connectionId", id}});
}

TEST_F(McpSdkPeer, ProgressKeepsASlowCallsTimeOutFromRunningOut) {
  auto seen = client("progress");
  EXPECT_EQ(seen["result"]["content"][0]["text"], "slow done") << seen.dump();
  EXPECT_EQ(seen["result"]["isError"], false);
  ASSERT_EQ(seen["progress"].size(), 5u) << seen.dump();
  // The reported numbers start at 1, so index 0 must carry progress 1 and "step 1", and index 4
  // progress 5 and "step 5".
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(seen["progress"][i]["progress"], i + 1);
    EXPECT_EQ(seen["progress"][i]["message"], fmt::format("step {}", i + 1));
  }
  EXPECT_FALSE(probe_->cancelled);
}

TEST_F(McpSdkPeer, ASlowCallWithoutProgressResetsTimesOutAndIsCancelled) {
  auto seen = client("timeout");
  EXPECT_EQ(seen["error"]["code"], -32001) << seen.dump();
  EXPECT_FALSE(seen.contains("result")) << seen.dump();
  // Only a lower bound is checked, because how many steps arrive depends on when the time-out
  // strikes; the first is sent as soon as the call starts.
  EXPECT_GE(seen["progress"].size(), 1u) << seen.dump();
  EXPECT_EQ(seen["cancellations"].dump(), R"(["fulfilled"])");
  // The client's notifications/cancelled reaches the call.
  for (int i = 0; i < 1000 && !probe_->cancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(probe_->cancelled);
}

TEST_F(McpSdkPeer, TheInspectorCliListsTheFiveTools) {
  auto r = test::run_process({"node", (folder_ / "node_modules/.bin/mcp-inspector-cli").string(), "--cli", url(),
                              "--transport", "http", "--header", fmt::format("Authorization: Bearer {}", kToken),
                              "--method", "tools/list"},
                             // It looks for its own package.json at "../package.json" from the
                             // working folder, not from its own file.
                             {.timeout = std::chrono::seconds(60),
                              .cwd = folder_ / "node_modules/@modelcontextprotocol/inspector-cli/build"});
  ASSERT_TRUE(r.ok()) << r.describe();
  auto listed = Json::parse(r.out);
  std::vector<std::string> names;
  for (const auto& t : listed.at("tools")) names.push_back(t.at("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"list_remote_directory", "list_ssh_sessions", "read_remote_file",
                                             "run_ssh_command", "write_remote_file"}));
}

}  // namespace
}  // namespace hv
