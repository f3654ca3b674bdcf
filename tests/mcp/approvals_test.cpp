// Asking the user before the assistant acts: the event and its keys, ids, the answers and
// their texts, the time-out, a failed emit, the server stop, the end of a share, and a
// cancelled wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "mcp/approvals.h"
#include "mcp/mcp_http.h"
#include "mcp_client.h"
#include "mcp_test_support.h"
#include "support/run_task.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using test::McpApp;

constexpr std::string_view kCommandTool = "run a command";

std::size_t waiting_count(McpState& state) {
  std::lock_guard lk(state.approvals.mu);
  return state.approvals.waiting.size();
}

class Approvals : public McpApp {
 protected:
  std::future<AppResult<void>> ask(std::string detail, std::string connection = "c1",
                                   std::chrono::steady_clock::duration wait = mcp::kApprovalWait) {
    return test::start_task(request_approval(mcp(), std::move(connection), "web", "h.example", std::string(kCommandTool),
                                             std::move(detail), {"as u@h.example"}, wait));
  }
  // The payload of the `n`-th approval event (from 1), once it is there.
  OrderedJson nth_event(std::size_t n) {
    EXPECT_TRUE(shell_->wait_events([&](const auto& events) {
      return std::size_t(std::count_if(events.begin(), events.end(),
                                       [](const auto& e) { return e.name == mcp::kApprovalEvent; })) >= n;
    }))
        << "no approval event " << n;
    auto events = shell_->events_named(mcp::kApprovalEvent);
    return events.size() >= n ? events[n - 1].payload : OrderedJson();
  }
  std::uint64_t nth_id(std::size_t n) { return nth_event(n).value("id", std::uint64_t(999999)); }
  test::Answer decide(std::uint64_t id, bool allowed) {
    return test::invoke(*app_, "mcp_decide", {{"id", id}, {"allowed", allowed}});
  }
  static std::string failure(std::future<AppResult<void>>& f) {
    if (f.wait_for(10s) != std::future_status::ready) return "still waiting";
    auto r = f.get();
    return r ? "allowed" : r.error().display();
  }
};

TEST_F(Approvals, AllowAndRefuseAnswerTheWaitingCallAndIdsCount) {
  auto first = ask("ls -la");
  EXPECT_EQ(nth_id(1), 0u);
  auto d = decide(0, true);
  ASSERT_TRUE(d.ok) << d.error();
  EXPECT_TRUE(d.value.is_null());
  EXPECT_EQ(failure(first), "allowed");

  auto second = ask("rm -rf /nonexistent-x/");
  EXPECT_EQ(nth_id(2), 1u);
  EXPECT_TRUE(decide(1, false).ok);
  EXPECT_EQ(failure(second), "Refused by the user: rm -rf /nonexistent-x/");
  EXPECT_EQ(waiting_count(mcp()), 0u);
}

TEST_F(Approvals, AnUnknownOrRepeatedDecideChangesNothing) {
  auto first = ask("ls");
  auto second = ask("ls /tmp");
  nth_event(2);
  auto unknown = decide(4711, true);
  ASSERT_TRUE(unknown.ok);
  EXPECT_TRUE(unknown.value.is_null());
  EXPECT_EQ(waiting_count(mcp()), 2u);

  auto id_of_ls = nth_event(1).at("detail") == "ls" ? nth_id(1) : nth_id(2);
  EXPECT_TRUE(decide(id_of_ls, false).ok);
  EXPECT_EQ(failure(first), "Refused by the user: ls");
  auto again = decide(id_of_ls, true);
  ASSERT_TRUE(again.ok);
  EXPECT_TRUE(again.value.is_null());
  EXPECT_EQ(waiting_count(mcp()), 1u);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(decide(id_of_ls == 0 ? 1 : 0, true).ok);
  EXPECT_EQ(failure(second), "allowed");
}

TEST_F(Approvals, DecideReadsItsArgumentsStrictly) {
  auto waiting = ask("ls");
  nth_event(1);
  for (const auto& args : {Json{{"id", -1}, {"allowed", true}}, Json{{"id", 0.5}, {"allowed", true}},
                           Json{{"id", "0"}, {"allowed", true}}, Json{{"id", 0}, {"allowed", "yes"}},
                           Json{{"allowed", true}}, Json{{"id", 0}}}) {
    auto a = test::invoke(*app_, "mcp_decide", args);
    EXPECT_FALSE(a.ok) << args.dump();
    EXPECT_NE(a.error().find("mcp_decide"), std::string::npos) << a.error();
  }
  EXPECT_EQ(waiting_count(mcp()), 1u);
  decide(0, true);
  EXPECT_EQ(failure(waiting), "allowed");
}

TEST_F(Approvals, TheEventCarriesItsKeysInOrderAndGraveWhateverTheTool) {
  struct Row {
    std::string tool, detail;
    std::vector<std::string> context;
    std::string payload;
  };
  const Row rows[] = {
      {"run a command", "ls -la", {"as u@h.example"},
       R"({"id":0,"session":"web","host":"h.example","tool":"run a command","detail":"ls -la",)"
       R"("context":["as u@h.example"],"grave":false})"},
      {"run a command", "sudo /nonexistent/reboot", {"as u@h.example"},
       R"({"id":1,"session":"web","host":"h.example","tool":"run a command","detail":"sudo /nonexistent/reboot",)"
       R"("context":["as u@h.example"],"grave":true})"},
      {"write a file", "/tmp/notes.txt", {"as u@h.example", "6 bytes replace whatever is there"},
       R"({"id":2,"session":"web","host":"h.example","tool":"write a file","detail":"/tmp/notes.txt",)"
       R"("context":["as u@h.example","6 bytes replace whatever is there"],"grave":false})"},
      {"write a file", "/nonexistent/reboot", {"as u@h.example", "0 bytes replace whatever is there"},
       R"({"id":3,"session":"web","host":"h.example","tool":"write a file","detail":"/nonexistent/reboot",)"
       R"("context":["as u@h.example","0 bytes replace whatever is there"],"grave":true})"},
  };
  std::size_t n = 0;
  for (const auto& row : rows) {
    auto f = test::start_task(request_approval(mcp(), "c1", "web", "h.example", row.tool, row.detail, row.context));
    EXPECT_EQ(nth_event(++n).dump(), row.payload);
    decide(n - 1, true);
    EXPECT_EQ(failure(f), "allowed");
  }
}

TEST_F(Approvals, ServerStopRefusesEveryWaitingRequestAtOnce) {
  start_any();
  auto first = ask("ls");
  auto second = ask("uptime");
  nth_event(2);
  ASSERT_TRUE(stop().ok);
  EXPECT_EQ(failure(first), "Refused by the user: ls");
  EXPECT_EQ(failure(second), "Refused by the user: uptime");
  EXPECT_EQ(waiting_count(mcp()), 0u);
}

// A tool call still running on a stopped server's connection asks no more: its request is
// refused at once, as the stop refused the waiting ones, and no window shows.
TEST_F(Approvals, ACallOfAStoppedServerIsRefusedWithoutAWindow) {
  struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::mutex mu;
    std::optional<AppResult<void>> asked;
  };
  auto gate = std::make_shared<Gate>();
  McpState* state = &mcp();
  mcp::set_call_test_hook([gate, state](std::string_view, mcp::CallContext context)
                              -> std::optional<Task<mcp::ToolOutcome>> {
    return [](std::shared_ptr<Gate> g, McpState* st, mcp::CallContext ctx) -> Task<mcp::ToolOutcome> {
      g->entered = true;
      while (!g->release) co_await sleep_for(5ms);
      mcp::SnapshotEntry entry{"c1", "web", ShareMode::Ask};
      auto asked = co_await mcp::ask_with_progress(*st, entry, "h.example", std::string(kCommandTool), "ls", {}, ctx);
      std::lock_guard lk(g->mu);
      g->asked = std::move(asked);
      co_return mcp::ToolOutcome{mcp::ToolOutcome::Kind::Text, 0, "done"};
    }(gate, state, std::move(context));
  });
  auto port = start_any();
  auto sid = test::open_mcp_session(port, test::kToken);
  test::RawHttp c(port);
  c.send(test::post_request(
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"run_ssh_command","arguments":{}}})",
      test::kToken, fmt::format("Mcp-Session-Id: {}\r\n", sid)));
  for (int i = 0; i < 2000 && !gate->entered; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(gate->entered);
  ASSERT_TRUE(stop().ok);
  gate->release = true;
  auto answered = c.read(5s);
  // Should a request have been registered after all, it ends here, so that the call does.
  mcp::refuse_every_approval(mcp());
  EXPECT_NE(answered.body.find("done"), std::string::npos);
  mcp::set_call_test_hook(nullptr);
  std::lock_guard lk(gate->mu);
  ASSERT_TRUE(gate->asked);
  ASSERT_FALSE(*gate->asked);
  EXPECT_EQ(gate->asked->error().display(), "Refused by the user: ls");
  EXPECT_TRUE(shell_->events_named(mcp::kApprovalEvent).empty());
  EXPECT_EQ(waiting_count(mcp()), 0u);
}

TEST_F(Approvals, NoAnswerInTimeForgetsTheRequest) {
  auto f = ask("ls", "c1", 50ms);
  auto id = nth_id(1);
  EXPECT_EQ(failure(f), "Nobody answered the request to run a command on web, so it was not carried out.");
  EXPECT_EQ(waiting_count(mcp()), 0u);
  EXPECT_TRUE(decide(id, true).ok);
  EXPECT_EQ(waiting_count(mcp()), 0u);
}

// Each way a share ends refuses its own waiting requests at once and leaves another share's.
TEST_F(Approvals, TheEndOfAShareRefusesItsRequests) {
  std::size_t events_seen = 0;
  for (const std::string how : {"withdraw", "read-only", "connection end"}) {
    SCOPED_TRACE(how);
    ASSERT_TRUE(expose("c1", "web", "ask").ok);
    ASSERT_TRUE(expose("c2", "other", "ask").ok);
    auto mine = ask("ls", "c1");
    auto theirs = ask("ls /srv", "c2");
    nth_event(events_seen += 2);
    if (how == "withdraw") {
      EXPECT_TRUE(test::invoke(*app_, "mcp_withdraw", {{"connectionId", "c1"}}).ok);
    } else if (how == "read-only") {
      EXPECT_TRUE(expose("c1", "web", "read-only").ok);
    } else {
      test::run_task(withdraw_closed_session("c1"));
    }
    EXPECT_EQ(failure(mine), "Refused by the user: ls");
    EXPECT_EQ(theirs.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(waiting_count(mcp()), 1u);
    ASSERT_TRUE(expose("c2", "other", "auto").ok);  // another mode than read-only keeps it
    EXPECT_EQ(waiting_count(mcp()), 1u);
    refuse_approvals_for(mcp(), "c2");
    EXPECT_EQ(failure(theirs), "Refused by the user: ls /srv");
  }
}

TEST_F(Approvals, ACancelledWaitLeavesNoEntry) {
  auto strand = asio::make_strand(Runtime::global().executor());
  asio::cancellation_signal cancel;
  std::promise<std::string> ended;
  auto outcome = ended.get_future();
  asio::co_spawn(strand,
                 request_approval(mcp(), "c1", "web", "h.example", std::string(kCommandTool), "ls", {"as u@h.example"}),
                 asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr e, AppResult<void> r) {
                   if (!e) {
                     ended.set_value(r ? "allowed" : r.error().display());
                     return;
                   }
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& err) {
                     ended.set_value(err.code() == asio::error::operation_aborted ? "cancelled" : err.what());
                   } catch (...) {
                     ended.set_value("another exception");
                   }
                 }));
  auto id = nth_id(1);
  EXPECT_EQ(waiting_count(mcp()), 1u);
  asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "cancelled");
  EXPECT_EQ(waiting_count(mcp()), 0u);
  EXPECT_TRUE(decide(id, true).ok);
}

class FailingShell : public test::RecordingShell {
 public:
  Expected<void, std::string> emit(std::string_view event, const OrderedJson& payload) override {
    (void)RecordingShell::emit(event, payload);
    if (failing) return unexpected(std::string("the shell has gone"));
    return {};
  }
  std::atomic<bool> failing{true};
};

// Ids come from one counter that starts at 0: a request refused for want of a handle takes
// none, one whose emit failed keeps its own.
TEST(ApprovalIds, StartAtZeroAndAreNeverReused) {
  auto state = McpState::create();
  auto early = test::run_task(request_approval(*state, "c1", "web", "h", "run a command", "ls", {}));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().display(), mcp::kCannotAskText);
  EXPECT_EQ(state->approval_counter.load(), 0u);

  auto shell = std::make_shared<FailingShell>();
  state->app_handle.set(shell);
  auto failed = test::run_task(request_approval(*state, "c1", "web", "h", "run a command", "ls", {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), mcp::kCannotShowText);
  EXPECT_EQ(waiting_count(*state), 0u);

  shell->failing = false;
  auto waiting = test::start_task(request_approval(*state, "c1", "web", "h", "run a command", "ls", {}, 20ms));
  EXPECT_FALSE(waiting.get());
  auto events = shell->events_named(mcp::kApprovalEvent);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload.at("id"), 0u);
  EXPECT_EQ(events[1].payload.at("id"), 1u);
  EXPECT_EQ(waiting_count(*state), 0u);
}

}  // namespace
}  // namespace hv
