// Progress of a tools/call over raw sockets: the notifications a call with a progress token
// reports come as events before its response, numbered upwards with the token echoed as
// sent; progress after the response is dropped; a cancelled streamed call ends its stream
// without a response; and the connection serves the next request in every case.
#include <gtest/gtest.h>

#include <mutex>

#include "mcp/mcp_http.h"
#include "mcp_client.h"
#include "mcp_test_support.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using test::kToken;

// What the hooked calls share with the test thread.
struct Probe {
  std::mutex mu;
  std::vector<mcp::CallContext> contexts;  // of every call that entered
  std::atomic<bool> cancelled{false};
  std::atomic<bool> release{false};
};

// Reports three steps, then waits for the test (or for its cancellation).
Task<mcp::ToolOutcome> stepped_call(mcp::CallContext context, std::shared_ptr<Probe> probe) {
  {
    std::lock_guard lk(probe->mu);
    probe->contexts.push_back(context);
  }
  context.report_progress("one");
  // Reported from another thread: the numbering still follows the order of arrival.
  std::thread([context] { context.report_progress("two \xe9"); }).join();
  context.report_progress("three");
  try {
    while (!probe->release) co_await sleep_for(5ms);
  } catch (...) {
    probe->cancelled = true;
    throw;
  }
  co_return mcp::ToolOutcome{mcp::ToolOutcome::Kind::Text, 0, "stepped"};
}

// The three progress events of stepped_call, with the token as JSON.
std::string progress_events(std::string_view token);

class McpProgress : public test::McpApp {
 protected:
  void SetUp() override {
    McpApp::SetUp();
    mcp::set_call_test_hook([probe = probe_](std::string_view name,
                                             mcp::CallContext context) -> std::optional<Task<mcp::ToolOutcome>> {
      if (name != "run_ssh_command") return std::nullopt;
      return stepped_call(std::move(context), probe);
    });
    port_ = start_any();
    test::RawHttp c(port_);
    c.send(test::post_request(test::kInitialize, kToken));
    sid_ = c.read().header("mcp-session-id");
  }
  void TearDown() override {
    probe_->release = true;
    mcp::set_call_test_hook(nullptr);
    McpApp::TearDown();
  }
  std::string call_body(int id, std::string_view meta) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"run_ssh_command",)"
                       R"("arguments":{{"session":"s","command":"true"}}{}}}}})",
                       id, meta);
  }
  std::string with_sid() const { return fmt::format("Mcp-Session-Id: {}\r\n", sid_); }
  bool wait_entered(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lk(probe_->mu);
        if (probe_->contexts.size() >= n) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The connection still answers: a ping on it.
  void expect_usable(test::RawHttp& c) {
    c.send(test::post_request(R"({"jsonrpc":"2.0","id":"after","method":"ping"})", kToken, with_sid()));
    auto r = c.read();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":"after","result":{}})");
  }

  // Cancels call `id` from another connection: its stream on `c`, whose token was "p",
  // ends with its progress and no response.
  void expect_cancelled_stream(test::RawHttp& c, int id) {
    test::RawHttp other(port_);
    other.send(test::post_request(
        fmt::format(R"({{"jsonrpc":"2.0","method":"notifications/cancelled","params":{{"requestId":{}}}}})", id), kToken,
        with_sid()));
    EXPECT_EQ(other.read().status, 202u);
    auto r = c.read();
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.body, progress_events(R"("p")"));
    EXPECT_TRUE(probe_->cancelled);
  }

  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::uint16_t port_ = 0;
  std::string sid_;
};

std::string event(std::string_view json) { return fmt::format("event: message\ndata: {}\n\n", json); }

std::string progress_events(std::string_view token) {
  std::string out;
  int n = 0;
  for (std::string_view message : {"one", "two \xef\xbf\xbd", "three"})
    out += event(fmt::format(
        R"({{"jsonrpc":"2.0","method":"notifications/progress","params":{{"progressToken":{},"progress":{},"message":"{}"}}}})",
        token, ++n, message));
  return out;
}

TEST_F(McpProgress, EventsComeBeforeTheResponseWithTheTokenAsSent) {
  struct Row {
    const char* token;  // JSON
  } rows[] = {{R"("tok-1")"}, {"7"}, {"0"}};
  test::RawHttp c(port_);
  int id = 10;
  for (const auto& row : rows) {
    probe_->release = true;
    c.send(test::post_request(call_body(++id, fmt::format(R"(,"_meta":{{"progressToken":{}}})", row.token)), kToken,
                              with_sid()));
    auto r = c.read();
    ASSERT_TRUE(r.answered) << row.token;
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    EXPECT_EQ(r.header("transfer-encoding"), "chunked");
    EXPECT_EQ(r.body, progress_events(row.token) +
                          event(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"content":[{{"type":"text",)"
                                            R"("text":"stepped"}}],"isError":false}}}})",
                                            id)))
        << row.token;
  }
  // Progress reported once the response is out goes nowhere: the next answer on the
  // connection is only its own.
  {
    std::lock_guard lk(probe_->mu);
    ASSERT_FALSE(probe_->contexts.empty());
    probe_->contexts.back().report_progress("late");
  }
  expect_usable(c);
}

TEST_F(McpProgress, ACallWithoutATokenGetsNoProgress) {
  probe_->release = true;
  for (const char* meta : {"", R"(,"_meta":{})", R"(,"_meta":{"progressToken":null})", R"(,"_meta":{"progressToken":[1]})"}) {
    test::RawHttp c(port_);
    c.send(test::post_request(call_body(3, meta), kToken, with_sid()));
    auto r = c.read();
    EXPECT_EQ(r.header("transfer-encoding"), "") << meta;
    EXPECT_EQ(r.body, event(R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"stepped"}],"isError":false}})"))
        << meta;
  }
}

TEST_F(McpProgress, ACancelledStreamedCallEndsItsStreamWithoutAResponse) {
  test::RawHttp c(port_);
  c.send(test::post_request(call_body(21, R"(,"_meta":{"progressToken":"p"})"), kToken, with_sid()));
  ASSERT_TRUE(wait_entered(1));
  expect_cancelled_stream(c, 21);
  expect_usable(c);
}

// A second call under the id of one still running is refused; the running one stays
// reachable by its id, so its cancellation still ends it.
TEST_F(McpProgress, ARunningCallsIdIsNotTakenByAnother) {
  test::RawHttp first(port_);
  first.send(test::post_request(call_body(31, R"(,"_meta":{"progressToken":"p"})"), kToken, with_sid()));
  ASSERT_TRUE(wait_entered(1));
  test::RawHttp second(port_);
  second.send(test::post_request(call_body(31, ""), kToken, with_sid()));
  auto refused = second.read(5s);
  ASSERT_TRUE(refused.answered);
  EXPECT_EQ(refused.status, 200u);
  EXPECT_NE(refused.body.find(R"("id":31,"error":{"code":-32600)"), std::string::npos) << refused.body;
  {
    std::lock_guard lk(probe_->mu);
    EXPECT_EQ(probe_->contexts.size(), 1u);
  }
  expect_cancelled_stream(first, 31);
  // Once it has ended, its id is free again.
  probe_->release = true;
  second.send(test::post_request(call_body(31, ""), kToken, with_sid()));
  EXPECT_NE(second.read().body.find(R"("text":"stepped")"), std::string::npos);
}

}  // namespace
}  // namespace hv
