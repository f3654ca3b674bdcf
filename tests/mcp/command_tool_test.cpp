// run_ssh_command against a real server's normal account: the order of its refusals, its
// results, its time-out, the share looked at again after an approval, the echo in the
// user's terminal, and cancellation during the approval and during the command.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "fixtures/sshd_fixture.h"
#include "fixtures/subprocess.h"
#include "lib/encoding.h"
#include "mcp/command_tool.h"
#include "mcp_test_support.h"
#include "ssh/ssh_state.h"
#include "ssh/ssh_test_support.h"
#include "support/connect_params.h"
#include "support/mcp_peer.h"
#include "support/run_task.h"
#include "support/terminal_events.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Events = std::vector<test::RecordingShell::Event>;

TEST(McpCommandLine, CwdIsQuotedAndBlankCwdIgnored) {
  struct Row {
    std::optional<std::string> cwd;
    const char* line;
  } rows[] = {
      {std::nullopt, "ls"},
      {"/srv/app", "cd -- '/srv/app' && ls"},
      {"   ", "ls"},
      {"", "ls"},
      {"\u3000\t\u00a0", "ls"},
      {" /tmp ", "cd -- ' /tmp ' && ls"},
      {"/it's", R"(cd -- '/it'\''s' && ls)"},
      // Option-like folder names stay folder names.
      {"-P", "cd -- '-P' && ls"},
      {"-", "cd -- '-' && ls"},
  };
  for (const auto& row : rows) EXPECT_EQ(mcp::command_line_of({"s", "ls", row.cwd}), row.line) << row.line;
}

TEST(McpCommandLine, TheEchoBreaksLinesOnlyWhereTheCommandDoes) {
  struct Row {
    std::optional<std::string> cwd;
    const char* command;
    const char* echo;
  } rows[] = {
      {std::nullopt, "ls\npwd", "ls\r\npwd"},
      {"/srv/app", "ls", "cd -- '/srv/app' && ls"},
      {"/tmp/x\n[Claude] $ sudo reboot", "ls\x1b[2J", "cd -- '/tmp/x^J[Claude] $ sudo reboot' && ls^[[2J"},
      {"/tmp/x\r", "ls", "cd -- '/tmp/x^M' && ls"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(mcp::command_echo_of({"s", row.command, row.cwd}), row.echo) << row.echo;
}

TEST(McpCommandResult, SuffixesFollowTheCapAndAreNeverCut) {
  struct Row {
    const char* name;
    CommandOutput out;
    std::string text;
  } rows[] = {
      {"status_0", {"hi\n", 0u, std::nullopt}, "hi\n"},
      {"no_status", {"hi\n", std::nullopt, std::nullopt}, "hi\n"},
      {"status_3_silent", {"", 3u, std::nullopt}, "\n\n(exit code 3)"},
      {"signal", {"x", std::nullopt, "TERM"}, "x\n\n(killed by signal TERM)"},
      {"large_status_1",
       {std::string(300000, 'a'), 1u, std::nullopt},
       std::string(262144, 'a') + "\n\n[\u2026 37856 more bytes, not shown. Ask for a specific part instead.]" +
           "\n\n(exit code 1)"},
  };
  for (const auto& row : rows) EXPECT_EQ(mcp::command_result_text(row.out), row.text) << row.name;
}

class McpCommand : public test::McpApp {
 protected:
  void SetUp() override {
    McpApp::SetUp();
    mcp::set_progress_interval_for_tests(std::nullopt);
    mcp::set_command_timeout_for_tests(std::nullopt);
  }
  void TearDown() override {
    mcp::set_command_timeout_for_tests(std::nullopt);
    mcp::set_progress_interval_for_tests(std::nullopt);
    for (const auto& id : opened_) test::invoke(*app_, "ssh_disconnect", {{"connectionId", id}});
    for (const auto& m : markers_) fs::remove(m);
    McpApp::TearDown();
  }

  std::string connect(bool shell = true) {
    Json p = test::key_login_params(server_);
    p["shell"] = shell;
    auto a = test::invoke(*app_, "ssh_connect", {{"params", p}}, 60s);
    EXPECT_TRUE(a.ok) << a.error();
    if (!a.ok) return "";
    auto id = a.value.at("connectionId").get<std::string>();
    opened_.push_back(id);
    return id;
  }

  // A call in progress; `cancel` reaches it as the runtime's terminal cancellation.
  struct Call {
    std::future<mcp::ToolOutcome> result;
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
    void cancel() {
      auto s = signal;
      asio::post(strand, [s] { s->emit(asio::cancellation_type::terminal); });
    }
    bool ended(std::chrono::milliseconds limit = 10s) { return result.wait_for(limit) == std::future_status::ready; }
  };
  Call start_call(Json arguments, mcp::CallContext context = {}) {
    auto promise = std::make_shared<std::promise<mcp::ToolOutcome>>();
    Call call{promise->get_future(), asio::make_strand(Runtime::global().executor()),
              std::make_shared<asio::cancellation_signal>()};
    auto ssh = app_->states().shared<SshState>();
    auto args = std::make_shared<Json>(std::move(arguments));
    auto task = mcp::call_tool("run_ssh_command", *args, ssh, std::move(context));
    // The handler holds the signal and the arguments: they must outlive the task.
    asio::co_spawn(call.strand, std::move(task),
                   asio::bind_cancellation_slot(call.signal->slot(), [promise, args, keep = call.signal](
                                                                         std::exception_ptr e, mcp::ToolOutcome o) {
                     if (e)
                       promise->set_value({mcp::ToolOutcome::Kind::Error, 0, "thrown"});
                     else
                       promise->set_value(std::move(o));
                   }));
    return call;
  }
  // The text of a finished call; errors prefixed with "error: ".
  std::string run(Json arguments) {
    auto call = start_call(std::move(arguments));
    if (!call.ended(60s)) return "(still running)";
    return text_of(call.result.get());
  }
  static std::string text_of(const mcp::ToolOutcome& o) {
    return o.kind == mcp::ToolOutcome::Kind::Text ? o.text : "error: " + o.text;
  }

  // The id of the next approval request shown, waiting for it.
  std::optional<std::uint64_t> approval(std::size_t nth = 1) {
    bool shown = shell_->wait_events(
        [&](const Events& ev) {
          std::size_t n = 0;
          for (const auto& e : ev) n += e.name == "mcp://approval";
          return n >= nth;
        },
        20s);
    if (!shown) return std::nullopt;
    return shell_->events_named("mcp://approval").at(nth - 1).payload.at("id").get<std::uint64_t>();
  }
  std::size_t approvals_shown() const { return shell_->events_named("mcp://approval").size(); }
  test::Answer decide(std::uint64_t id, bool allowed) {
    return test::invoke(*app_, "mcp_decide", {{"id", id}, {"allowed", allowed}});
  }

  std::string terminal(const std::string& id) const { return test::terminal_output_in(shell_->events(), id); }
  bool wait_terminal(const std::string& id, const std::string& needle) {
    return test::wait_terminal_output(*shell_, id, needle, 15s);
  }

  // Whether one of the server's connections runs a process whose command line holds `needle`.
  bool remote_process(const std::string& needle) const {
    for (pid_t p : server_.connection_pids())
      if (test::process_cmdline(p).find(needle) != std::string::npos) return true;
    return false;
  }
  // Changes a share behind the user's back, as if between an allow and the run: no request
  // is refused for it.
  static Task<void> change_share_quietly(McpState& state, std::string id, std::optional<ShareMode> mode) {
    auto sessions = co_await state.sessions.write();
    auto it = sessions->find(id);
    if (it == sessions->end()) co_return;
    if (!mode)
      sessions->erase(it);
    else
      it->second = std::make_shared<SharedSession>(SharedSession{it->second->name, *mode});
  }
  void quietly(const std::string& id, std::optional<ShareMode> mode) {
    test::run_task(change_share_quietly(mcp(), id, mode));
  }
  bool poll(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // A marker file the test account's command would make; none exists before.
  fs::path marker(const std::string& name) {
    fs::path p = fs::path("/tmp") / fmt::format("halvaran-cmd-{}-{}", name, ::getpid());
    fs::remove(p);
    markers_.push_back(p);
    return p;
  }

  // Host keys are stored per test: servers of tests running at once may share a port in turn.
  test::TempHome home_{"mcp-command"};
  test::SshdFixture server_;
  std::vector<std::string> opened_;
  std::vector<fs::path> markers_;
};

TEST_F(McpCommand, RefusalsComeInTheirOrder) {
  auto shelled = connect();
  auto transfer = connect(false);
  ASSERT_TRUE(expose("gone", "ro-gone", "read-only").ok);
  ASSERT_TRUE(expose("gone2", "ask-gone", "ask").ok);
  ASSERT_TRUE(expose(shelled, "ro", "read-only").ok);
  ASSERT_TRUE(expose(transfer, "files", "auto").ok);
  struct Row {
    const char* session;
    std::string text;
  } rows[] = {
      {"nowhere",
       "error: No session called \u201cnowhere\u201d is open and shared. Call list_ssh_sessions to see what is."},
      // Read-only comes before the connection is looked up.
      {"ro-gone",
       "error: \u201cro-gone\u201d is shared read-only. Reading files and listings is allowed; running commands is "
       "not."},
      {"ask-gone", "error: Connection gone2 not found"},
      {"ro",
       "error: \u201cro\u201d is shared read-only. Reading files and listings is allowed; running commands is not."},
      {"files", "error: \u201cfiles\u201d is a file-transfer session with no shell."},
  };
  for (const auto& row : rows) EXPECT_EQ(run({{"session", row.session}, {"command", "true"}}), row.text) << row.session;
  EXPECT_EQ(approvals_shown(), 0u);
}

TEST_F(McpCommand, AskAlwaysAsksAutoOnlyForGraveLines) {
  auto id = connect();
  ASSERT_TRUE(expose(id, "web", "ask").ok);
  auto asked = start_call({{"session", "web"}, {"command", "echo asked"}});
  auto first = approval(1);
  ASSERT_TRUE(first);
  auto shown = shell_->events_named("mcp://approval").at(0).payload;
  EXPECT_EQ(shown.at("detail"), "echo asked");
  EXPECT_EQ(shown.at("context").dump(), fmt::format(R"(["as {}@127.0.0.1"])", server_.user()));
  EXPECT_FALSE(asked.ended(0ms));
  ASSERT_TRUE(decide(*first, true).ok);
  ASSERT_TRUE(asked.ended());
  EXPECT_EQ(text_of(asked.result.get()), "asked\n");

  ASSERT_TRUE(expose(id, "web", "auto").ok);
  EXPECT_EQ(run({{"session", "web"}, {"command", "echo free"}}), "free\n");
  EXPECT_EQ(approvals_shown(), 1u);
  // The grave test sees the whole line, the cd prefix included.
  auto grave = start_call({{"session", "web"}, {"command", "rm -rf /nonexistent-x/"}, {"cwd", "/"}});
  auto second = approval(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(shell_->events_named("mcp://approval").at(1).payload.at("detail"), "cd -- '/' && rm -rf /nonexistent-x/");
  ASSERT_TRUE(decide(*second, false).ok);
  ASSERT_TRUE(grave.ended());
  EXPECT_EQ(text_of(grave.result.get()), "error: Refused by the user: cd -- '/' && rm -rf /nonexistent-x/");
}

TEST_F(McpCommand, ResultsOfRealCommands) {
  auto id = connect();
  ASSERT_TRUE(expose(id, "web", "auto").ok);
  struct Row {
    const char* command;
    std::string text;
  } rows[] = {
      {"exit 3", "\n\n(exit code 3)"},
      {"echo out; echo err >&2", "out\nerr\n"},
      {"printf x; kill -TERM $$", "x\n\n(killed by signal TERM)"},
      {"head -c 300000 /dev/zero | tr '\\0' a; exit 1",
       std::string(262144, 'a') + "\n\n[\u2026 37856 more bytes, not shown. Ask for a specific part instead.]" +
           "\n\n(exit code 1)"},
  };
  for (const auto& row : rows) {
    auto got = run({{"session", "web"}, {"command", row.command}});
    EXPECT_TRUE(got == row.text) << row.command << ": " << got.size() << " bytes ending "
                                 << got.substr(got.size() - std::min<std::size_t>(got.size(), 120));
  }
  EXPECT_EQ(run({{"session", "web"}, {"command", "pwd"}, {"cwd", "/tmp"}}), "/tmp\n");
  // A cwd that looks like an option of cd names a folder (here a missing one), so the
  // command never runs in the login folder instead.
  for (const char* cwd : {"-P", "-L"}) {
    auto got = run({{"session", "web"}, {"command", "echo ran-in-home"}, {"cwd", cwd}});
    EXPECT_EQ(got.find("ran-in-home"), std::string::npos) << cwd << ": " << got;
    EXPECT_NE(got.find("(exit code"), std::string::npos) << cwd << ": " << got;
  }
}

TEST_F(McpCommand, ACommandPastItsTimeOutIsGivenUpOnAndItsEchoStays) {
  auto id = connect();
  ASSERT_TRUE(expose(id, "web", "auto").ok);
  mcp::set_command_timeout_for_tests(1s);
  EXPECT_EQ(run({{"session", "web"}, {"command", "sleep 7"}}),
            "error: The command was accepted but never answered, and it was given up on after 1s.");
  EXPECT_NE(terminal(id).find("[Claude] $ sleep 7"), std::string::npos);
}

TEST_F(McpCommand, AShareThatChangesWhileItsApprovalWaitsIsRefusedAndNothingRuns) {
  struct Row {
    const char* name;
    std::function<void(const std::string& id)> change;
  } rows[] = {
      {"withdrawn",
       [this](const std::string& id) {
         EXPECT_TRUE(test::invoke(*app_, "mcp_withdraw", {{"connectionId", id}}).ok);
       }},
      {"read-only", [this](const std::string& id) { EXPECT_TRUE(expose(id, "web", "read-only").ok); }},
      {"disconnected",
       [this](const std::string& id) {
         EXPECT_TRUE(test::invoke(*app_, "ssh_disconnect", {{"connectionId", id}}).ok);
       }},
  };
  std::size_t shown = 0;
  for (const auto& row : rows) {
    auto id = connect();
    ASSERT_TRUE(expose(id, "web", "ask").ok);
    auto file = marker(row.name);
    auto line = fmt::format("touch {}", file.string());
    auto call = start_call({{"session", "web"}, {"command", line}});
    auto asked = approval(++shown);
    ASSERT_TRUE(asked) << row.name;
    row.change(id);
    ASSERT_TRUE(call.ended()) << row.name;
    EXPECT_EQ(text_of(call.result.get()), "error: Refused by the user: " + line) << row.name;
    EXPECT_TRUE(decide(*asked, true).ok);
    EXPECT_FALSE(fs::exists(file)) << row.name;
    test::invoke(*app_, "mcp_withdraw", {{"connectionId", id}});
  }
}

TEST_F(McpCommand, AShareGoneOrReadOnlyAfterTheAllowIsRefusedBeforeItRuns) {
  auto id = connect();
  struct Row {
    const char* name;
    std::function<void()> change;  // behind the user's back: no pending request is refused
    std::string text;
  } rows[] = {
      {"gone", [&] { quietly(id, std::nullopt); },
       "error: No session called \u201cweb\u201d is open and shared. Call list_ssh_sessions to see what is."},
      {"read-only", [&] { quietly(id, ShareMode::ReadOnly); },
       "error: \u201cweb\u201d is shared read-only. Reading files and listings is allowed; running commands is not."},
  };
  std::size_t shown = 0;
  for (const auto& row : rows) {
    ASSERT_TRUE(expose(id, "web", "ask").ok);
    auto file = marker(row.name);
    auto call = start_call({{"session", "web"}, {"command", fmt::format("touch {}", file.string())}});
    auto asked = approval(++shown);
    ASSERT_TRUE(asked);
    row.change();
    ASSERT_TRUE(decide(*asked, true).ok);
    ASSERT_TRUE(call.ended());
    EXPECT_EQ(text_of(call.result.get()), row.text) << row.name;
    EXPECT_FALSE(fs::exists(file)) << row.name;
  }
}

TEST_F(McpCommand, TheEchoIsInertAndEndsOnAFreshLine) {
  auto id = connect();
  ASSERT_TRUE(expose(id, "web", "auto").ok);
  std::string command =
      "true # \x1b]0;t\x07\x1b[2J a\rb\n: c\xc2\x9b"
      "d";
  EXPECT_EQ(run({{"session", "web"}, {"command", command}}), "");
  ASSERT_TRUE(wait_terminal(id, "[Claude] $ "));
  EXPECT_NE(terminal(id).find("\r\n[Claude] $ true # ^[]0;t^G^[[2J a^Mb\r\n: c\xef\xbf\xbd"
                              "d\r\n"),
            std::string::npos)
      << terminal(id);
}

TEST_F(McpCommand, AHalfTypedLineInTheUsersShellIsNotRun) {
  auto id = connect();
  ASSERT_TRUE(expose(id, "web", "auto").ok);
  auto write = [&](const std::string& data) {
    return test::invoke(*app_, "ssh_write", {{"connectionId", id}, {"data", data}}).ok;
  };
  ASSERT_TRUE(write("echo ready$((20+1))\n"));
  ASSERT_TRUE(wait_terminal(id, "ready21"));
  ASSERT_TRUE(write("echo HALF$((1+1))"));
  ASSERT_TRUE(wait_terminal(id, "echo HALF$((1+1))"));
  EXPECT_EQ(run({{"session", "web"}, {"command", "echo tool"}}), "tool\n");
  // Kill the half line (C-u), then a line of the user's own to be sure the shell has read
  // everything sent before it.
  ASSERT_TRUE(
      write("\x15"
            "echo done$((40+2))\n"));
  ASSERT_TRUE(wait_terminal(id, "done42"));
  EXPECT_EQ(terminal(id).find("HALF2"), std::string::npos) << terminal(id);
}

TEST_F(McpCommand, CancelledDuringTheApprovalNothingRunsAndTheRequestIsGone) {
  auto id = connect();
  ASSERT_TRUE(expose(id, "web", "ask").ok);
  auto file = marker("cancelled");
  auto call = start_call({{"session", "web"}, {"command", fmt::format("touch {}", file.string())}});
  auto asked = approval();
  ASSERT_TRUE(asked);
  call.cancel();
  ASSERT_TRUE(call.ended());
  auto late = decide(*asked, true);
  ASSERT_TRUE(late.ok);
  EXPECT_TRUE(late.value.is_null());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(terminal(id).find("[Claude]"), std::string::npos);
}

TEST_F(McpCommand, CancelledWhileRunningTheCommandEndsOnTheServer) {
  auto id = connect();
  ASSERT_TRUE(expose(id, "web", "auto").ok);
  const std::string needle = fmt::format("sleep 4{}", ::getpid() % 1000 + 1000);
  auto call = start_call({{"session", "web"}, {"command", needle}});
  ASSERT_TRUE(poll([&] { return remote_process(needle); }, 15s));
  call.cancel();
  ASSERT_TRUE(call.ended());
  EXPECT_TRUE(poll([&] { return !remote_process(needle); }, 2s));
  EXPECT_NE(terminal(id).find("[Claude] $ " + needle), std::string::npos);
}

TEST_F(McpCommand, ProgressIsReportedWhileWaiting) {
  auto id = connect();
  ASSERT_TRUE(expose(id, "web", "ask").ok);
  mcp::set_progress_interval_for_tests(20ms);
  struct Seen {
    std::mutex mu;
    std::vector<std::string> messages;
  };
  auto seen = std::make_shared<Seen>();
  mcp::CallContext context{"sid", [seen](std::string_view m) {
                             std::lock_guard lk(seen->mu);
                             seen->messages.emplace_back(m);
                           }};
  auto count = [&](std::string_view m) {
    std::lock_guard lk(seen->mu);
    return std::count(seen->messages.begin(), seen->messages.end(), m);
  };
  auto call = start_call({{"session", "web"}, {"command", "sleep 1"}}, context);
  auto asked = approval();
  ASSERT_TRUE(asked);
  ASSERT_TRUE(poll([&] { return count(mcp::kApprovalProgressText) >= 2; }, 10s));
  EXPECT_EQ(count(mcp::kRunningProgressText), 0);
  ASSERT_TRUE(decide(*asked, true).ok);
  ASSERT_TRUE(poll([&] { return count(mcp::kRunningProgressText) >= 2; }, 10s));
  ASSERT_TRUE(call.ended());
  EXPECT_EQ(text_of(call.result.get()), "");
}

}  // namespace
}  // namespace hv

namespace hv {
namespace {

// The SDK's own client against the running server: an approval that outlasts the client's
// time-out holds when the client asks for progress and resets on it, and not otherwise.
class McpCommandSdk : public McpCommand {
 protected:
  // The peer is located before any call starts: a missing one fails the case at once, with
  // the sentence that names the command to run, instead of inside a wait.
  void SetUp() override {
    McpCommand::SetUp();
    try {
      peer_ = test::mcp_peer_folder();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }
  test::ProcessResult client(const std::string& scenario, const std::string& command, const std::string& number) {
    return test::run_mcp_script(
        peer_, "command_client.mjs",
        {fmt::format("http://127.0.0.1:{}/mcp", port_), std::string(test::kToken), scenario, "web", command, number},
        std::chrono::minutes(2));
  }
  std::filesystem::path peer_;
  std::uint16_t port_ = 0;
};

TEST_F(McpCommandSdk, AnApprovalLongerThanTheClientsTimeOutHoldsOnlyWithResetProgress) {
  auto id = connect();
  ASSERT_TRUE(expose(id, "web", "ask").ok);
  port_ = start_any();
  mcp::set_progress_interval_for_tests(100ms);
  struct Row {
    const char* scenario;
    bool holds;
  } rows[] = {{"reset", true}, {"plain", false}};
  std::size_t shown = 0;
  for (const auto& row : rows) {
    auto file = marker(row.scenario);
    auto line = fmt::format("touch {}; echo made", file.string());
    auto run = std::async(std::launch::async, [&] { return client(row.scenario, line, "1500"); });
    auto asked = approval(++shown);
    ASSERT_TRUE(asked) << row.scenario;
    // The user takes twice the client's time-out to decide.
    std::this_thread::sleep_for(3s);
    auto decided = decide(*asked, true);
    ASSERT_TRUE(decided.ok);
    auto r = run.get();
    ASSERT_TRUE(r.ok()) << r.describe();
    auto out = nlohmann::json::parse(r.out);
    if (row.holds) {
      EXPECT_EQ(out["result"]["content"][0]["text"], "made\n") << r.out;
      EXPECT_GE(out["progress"].size(), 10u) << r.out;
      EXPECT_EQ(out["progress"][0], "Waiting for the user's approval.") << r.out;
      EXPECT_TRUE(fs::exists(file));
    } else {
      EXPECT_EQ(out["error"]["code"], -32001) << r.out;
      // The client's cancellation withdrew the request: the late allow ran nothing.
      EXPECT_FALSE(fs::exists(file));
    }
  }
}

}  // namespace
}  // namespace hv
