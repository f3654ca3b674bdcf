// The tool catalogue as tools/list shows it, the reading of the tools' arguments, the frame's
// resolver, output cap and shell quoting, and tools/call over the transport with the session
// list against a real server.
#include <gtest/gtest.h>

#include "fixtures/sshd_fixture.h"
#include "mcp/mcp_http.h"
#include "mcp/tools.h"
#include "mcp_client.h"
#include "mcp_test_support.h"
#include "support/connect_params.h"
#include "support/run_task.h"

namespace hv {
namespace {

using test::kToken;

// Descriptions are pinned by their length in bytes, not by their text, so a rewording of equal
// length would pass. The schemas compared through dump() are pinned exactly, including the order
// of their members.
TEST(McpCatalogue, ListsFiveToolsSortedWithTheirExactTexts) {
  const auto& tools = mcp::tools_list_result().at("tools");
  ASSERT_EQ(tools.size(), 5u);
  struct Row {
    const char* name;
    std::size_t description_bytes;
  } rows[] = {{"list_remote_directory", 81}, {"list_ssh_sessions", 394}, {"read_remote_file", 149},
              {"run_ssh_command", 289}, {"write_remote_file", 190}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(tools[i].at("name"), rows[i].name);
    EXPECT_EQ(tools[i].at("description").get<std::string>().size(), rows[i].description_bytes) << rows[i].name;
    // The three members are the name, the description and the input schema; an added member would
    // fail here.
    EXPECT_EQ(tools[i].size(), 3u) << rows[i].name;
  }
  EXPECT_EQ(tools[1].at("inputSchema").dump(), R"({"type":"object","properties":{}})");
  // `cwd` may be a string or null, defaults to null and is missing from `required`, which matches
  // the cases run_without_cwd and run_cwd_null further down.
  EXPECT_EQ(tools[3].at("inputSchema").dump(),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object","properties":{)"
            R"("session":{"type":"string","description":"The remote machine, by the name or id `list_ssh_sessions` reported."},)"
            R"("command":{"type":"string","description":"The command line, run through the remote shell."},)"
            R"("cwd":{"type":["string","null"],"description":"Directory to run it in. Each call starts in the login directory, so a\nsequence of commands that belong together needs this on each of them.","default":null}},)"
            R"("required":["session","command"]})");
  // Indexes follow the sorted names: 0 is list_remote_directory and 2 is read_remote_file, which
  // take the same arguments. Adding a tool would shift them.
  EXPECT_EQ(tools[0].at("inputSchema"), tools[2].at("inputSchema"));
  EXPECT_EQ(tools[4].at("inputSchema").at("required").dump(), R"(["session","path","content"])");
}

// One row of the argument table. `tool` picks the reader: "run", "write", or anything else for the
// reader that takes a session and a path.
struct ArgumentCase {
  const char* name;
  const char* tool;
  const char* arguments;  // JSON
  const char* failure;    // empty: reads
};

class ToolArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ToolArguments, ReadOrSayWhatDidNotMatch) {
  const auto& c = GetParam();
  auto args = Json::parse(c.arguments);
  std::string failure;
  std::string tool = c.tool;
  if (tool == "run") {
    // A successful read leaves `failure` empty, so one comparison at the end covers both the
    // accepted and the refused cases.
    if (auto r = mcp::read_run_command(args); !r) failure = r.error();
  } else if (tool == "write") {
    if (auto r = mcp::read_write_file(args); !r) failure = r.error();
  } else if (auto r = mcp::read_file_path(args); !r) {
    failure = r.error();
  }
  EXPECT_EQ(failure, c.failure);
}

// The rows mark where the checks stop. A NUL is refused in a path or command but accepted in file
// content; U+202E and U+2066 are refused, while U+2065 and U+200F pass; unknown members are
// ignored, and names are case-sensitive, so "Session" counts as missing. The lambda at the end
// turns each row's name into a test name, so names must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Mcp, ToolArguments,
    ::testing::Values(
        ArgumentCase{"run_without_cwd", "run", R"({"session":"s","command":"ls"})", ""},
        ArgumentCase{"run_cwd_null", "run", R"({"session":"s","command":"ls","cwd":null})", ""},
        ArgumentCase{"run_extra_member", "run", R"({"session":"s","command":"ls","timeout":5})", ""},
        ArgumentCase{"run_empty", "run", R"({})", "missing field `session`"},
        ArgumentCase{"run_null_arguments", "run", R"(null)", "missing field `session`"},
        ArgumentCase{"capital_session", "run", R"({"Session":"s","command":"ls"})", "missing field `session`"},
        ArgumentCase{"read_without_path", "path", R"({"session":"s"})", "missing field `path`"},
        ArgumentCase{"write_numeric_content", "write", R"({"session":"s","path":"/a","content":5})",
                     "invalid type: integer `5`, expected a string"},
        ArgumentCase{"write_content_with_nul", "write", R"({"session":"s","path":"/a","content":"a\u0000b"})", ""},
        ArgumentCase{"path_with_nul", "path", R"({"session":"s","path":"/a\u0000b"})",
                     "`path` contains a NUL character (U+0000), which is refused: the text would be cut short where it "
                     "is passed on"},
        ArgumentCase{"command_with_nul", "run", R"({"session":"s","command":"ls\u0000; rm x"})",
                     "`command` contains a NUL character (U+0000), which is refused: the text would be cut short "
                     "where it is passed on"},
        ArgumentCase{"command_with_rlo", "run", R"({"session":"s","command":"ls \u202e"})",
                     "`command` contains a direction override (U+202E), which is refused: the approval window would "
                     "show something other than what is used"},
        ArgumentCase{"path_with_isolate", "path", R"({"session":"s","path":"/a\u2066b"})",
                     "`path` contains a direction override (U+2066), which is refused: the approval window would "
                     "show something other than what is used"},
        ArgumentCase{"path_with_other_mark", "path", R"({"session":"s","path":"/a\u2065b\u200f"})", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(McpFrame, CapAndQuote) {
  EXPECT_EQ(mcp::cap_tool_output(""), "");
  // 262,144 bytes is the cap itself: output of exactly that size comes back unchanged, and one
  // byte more brings the notice with a count of 1.
  std::string exact(262144, 'a');
  EXPECT_EQ(mcp::cap_tool_output(exact), exact);
  EXPECT_EQ(mcp::cap_tool_output(exact + "b"),
            exact + "\n\n[\u2026 1 more bytes, not shown. Ask for a specific part instead.]");
  // The text is 262,143 + 2 + 1 = 262,146 bytes long. A cut at 262,144 would split the é, so the
  // cut moves back to 262,143 and the notice counts 3 bytes: two for the é and one for the z.
  std::string split(262143, 'a');
  split += "\u00e9z";  // the é takes bytes 262,143 and 262,144
  EXPECT_EQ(mcp::cap_tool_output(split),
            std::string(262143, 'a') + "\n\n[\u2026 3 more bytes, not shown. Ask for a specific part instead.]");
  // A single quote can't be escaped inside single quotes, so the quoting closes, adds \' and opens
  // again. An empty argument must still give '' or the shell would drop it.
  EXPECT_EQ(mcp::quote_shell_arg("it's"), R"('it'\''s')");
  EXPECT_EQ(mcp::quote_shell_arg(""), "''");
}

// Gives the tests two ways in: resolve() asks the resolver directly, without a server, and call()
// goes through HTTP. HeldCalls builds on it and reuses the port and the session.
class McpTools : public test::McpApp {
 protected:
  // Success and failure are folded into one string, "id c2" or the error's text, so that a table
  // can compare either.
  std::string resolve(const std::string& argument) {
    auto r = test::run_task(mcp::resolve_shared_session(mcp(), argument));
    return r ? "id " + r->connection_id : r.error().display();
  }
  // tools/call over the transport; the JSON-RPC message of the event stream.
  nlohmann::ordered_json call(const std::string& body) {
    // The server and its session are opened on the first call and reused afterwards; port 0 means
    // not started yet. Tests that only use resolve() never start one.
    if (port_ == 0) {
      port_ = start_any();
      sid_ = test::open_mcp_session(port_, kToken);
    }
    auto r = test::post_in_session(port_, kToken, sid_, body);
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    const std::string prefix = "event: message\ndata: ";
    EXPECT_TRUE(r.body.starts_with(prefix)) << r.body;
    EXPECT_TRUE(r.body.ends_with("\n\n")) << r.body;
    // The EXPECTs above don't stop the function, so a body without the prefix has to return here:
    // substr would throw on a shorter body, and the parser on other text. The two newlines at the
    // end are only whitespace to the parser.
    if (!r.body.starts_with(prefix)) return {};
    return nlohmann::ordered_json::parse(r.body.substr(prefix.size()));
  }
  std::uint16_t port_ = 0;
  std::string sid_;
};

TEST_F(McpTools, TheResolverPrefersIdsThenFoldsAsciiCase) {
  EXPECT_EQ(resolve("x"), "No session called \u201cx\u201d is open and shared. Call list_ssh_sessions to see what is.");
  ASSERT_TRUE(expose("c1", "web", "ask").ok);
  ASSERT_TRUE(expose("c2", "Web", "auto").ok);
  // The third session is named like the first one's id. Looking up "c1" must give the session with
  // that id, not c3, which merely has it as a name.
  ASSERT_TRUE(expose("c3", "c1", "auto").ok);
  ASSERT_TRUE(expose("c4", "Prod", "auto").ok);
  ASSERT_TRUE(expose("c5", "\u00c4rger", "auto").ok);
  // "WEB" folds to both "web" and "Web" and is therefore ambiguous, while "prod" finds only
  // "Prod". The leading space in " web" is not trimmed, and "ärger" does not find "Ärger" because
  // only ASCII letters are folded.
  struct Row {
    const char* argument;
    std::string answer;
  } rows[] = {
      {"WEB", "2 sessions are called \u201cWEB\u201d. Use the id from list_ssh_sessions instead."},
      {"c2", "id c2"},
      {"c1", "id c1"},
      {"prod", "id c4"},
      {" web", "No session called \u201c web\u201d is open and shared. Call list_ssh_sessions to see what is."},
      {"\u00e4rger", "No session called \u201c\u00e4rger\u201d is open and shared. Call list_ssh_sessions to see what is."},
  };
  for (const auto& row : rows) EXPECT_EQ(resolve(row.argument), row.answer) << row.argument;
}

TEST_F(McpTools, ListSshSessionsShowsEachSessionAndOneGoneAsDisconnected) {
  test::SshdFixture server;
  auto a = test::invoke(*app_, "ssh_connect", {{"params", test::key_login_params(server)}});
  ASSERT_TRUE(a.ok) << a.error();
  auto id = a.value.at("connectionId").get<std::string>();
  // The session is connected but not yet exposed, so it must not be listed. The request also
  // leaves out `arguments` altogether, which this tool accepts.
  auto empty = call(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"list_ssh_sessions"}})");
  EXPECT_EQ(empty["result"]["content"][0]["text"],
            "No sessions are being shared. The user opens a session in Halvaran and turns on \u201cLet Claude work on "
            "this session\u201d to share one.");
  EXPECT_EQ(empty["result"]["isError"], false);
  ASSERT_TRUE(expose(id, "web", "ask").ok);
  // No connection has the id "gone", yet exposing it succeeds and the list shows it as
  // disconnected. It is shared after "web" but expected before it, so the list does not follow the
  // order of sharing.
  ASSERT_TRUE(expose("gone", "db", "read-only").ok);
  // The unneeded `path` argument is ignored, and the string id "s" must come back as a string.
  auto listed = call(
      R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"list_ssh_sessions","arguments":{"path":"/"}}})");
  auto text = listed["result"]["content"][0]["text"].get<std::string>();
  auto user = test::key_login_params(server).at("username").get<std::string>();
  EXPECT_EQ(text, fmt::format("db \u2014 (disconnected) \u2014 read-only \u2014 id gone\n"
                              "web \u2014 {}@127.0.0.1 \u2014 read and write, each change confirmed by the user \u2014 id {}",
                              user, id));
  EXPECT_EQ(listed["id"], "s");
  test::invoke(*app_, "ssh_disconnect", {{"connectionId", id}});
}

TEST_F(McpTools, CallsAnswerUnknownNamesAndBadArgumentsAsTheirKinds) {
  // Tool names match exactly: a capital letter or a trailing space makes the tool unknown, which
  // is a JSON-RPC error.
  auto unknown = call(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"List_ssh_sessions"}})");
  EXPECT_EQ(unknown.dump(), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"tool not found"}})");
  auto trailing = call(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_ssh_sessions "}})");
  EXPECT_EQ(trailing["error"]["code"], -32602);
  // For a known tool, bad arguments give a normal result with isError true, so the message arrives
  // as tool output and not as a protocol error.
  auto bad = call(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"run_ssh_command"}})");
  EXPECT_EQ(bad["result"].dump(),
            R"({"content":[{"type":"text","text":"failed to deserialize parameters: missing field `session`"}],"isError":true})");
}

}  // namespace
}  // namespace hv

namespace hv {
namespace {

using namespace std::chrono_literals;

// Calls held by the test hook until released, or until their cancellation reaches them.
class HeldCalls : public McpTools {
 protected:
  void SetUp() override {
    McpTools::SetUp();
    // Unlike the other hooks, this one ignores the tool's name and holds every call. The coroutine
    // works on the fixture's own members through `this`, so it relies on the fixture outliving it.
    mcp::set_call_test_hook([this](std::string_view, mcp::CallContext) -> std::optional<Task<mcp::ToolOutcome>> {
      return hold();
    });
    port_ = start_any();
    sid_ = test::open_mcp_session(port_, kToken);
  }
  void TearDown() override {
    // Set before the server is stopped, so that a call a test left waiting finishes its loop
    // instead of polling on.
    release_ = true;
    mcp::set_call_test_hook(nullptr);
    McpTools::TearDown();
  }
  // Sends without reading, so that many calls can be open at once. The caller must keep the
  // returned connection, because its destructor closes the socket.
  std::unique_ptr<test::RawHttp> send_call(int id) {
    auto c = std::make_unique<test::RawHttp>(port_);
    c->send(test::post_request(
        fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"read_remote_file",)"
                    R"("arguments":{{"session":"s","path":"/etc/hostname"}}}}}})",
                    id),
        kToken, fmt::format("Mcp-Session-Id: {}\r\n", sid_)));
    return c;
  }
  Task<mcp::ToolOutcome> hold() {
    // Counted on entry, before the first wait, so wait_entered(n) tells a test that n calls are
    // really running and not merely sent.
    ++entered_;
    while (!release_) co_await sleep_for(5ms);
    co_return mcp::ToolOutcome{mcp::ToolOutcome::Kind::Text, 0, "held"};
  }
  bool wait_entered(int n) {
    // Waits at most 2000 × 5 ms, ten seconds; the comparison after the loop tells success from
    // running out of time.
    for (int i = 0; i < 2000 && entered_ < n; ++i) std::this_thread::sleep_for(5ms);
    return entered_ >= n;
  }
  std::atomic<int> entered_{0};
  std::atomic<bool> release_{false};
};

TEST_F(HeldCalls, TheThirtyThirdCallInProgressIsRefused) {
  std::vector<std::unique_ptr<test::RawHttp>> held;
  for (int i = 1; i <= 32; ++i) held.push_back(send_call(i));
  // Without this wait, call 33 on its own connection could overtake one of the first 32 and be let
  // in, and the refusal would land on another id.
  ASSERT_TRUE(wait_entered(32));
  // The refusal has to come while release_ is still false, so it can't be waiting for a free
  // place. It is a JSON-RPC error under HTTP status 200.
  auto refused = send_call(33)->read();
  EXPECT_EQ(refused.status, 200u);
  EXPECT_NE(refused.body.find(R"("id":33,"error":{"code":-32603,"message":"Too many tool calls are in progress; try again when one has finished."})"),
            std::string::npos)
      << refused.body;
  release_ = true;
  // The refused call must not have disturbed the others: all 32 still answer, each on its own
  // connection.
  for (auto& c : held) {
    auto r = c->read();
    EXPECT_NE(r.body.find(R"("text":"held")"), std::string::npos) << r.body;
  }
}

TEST_F(HeldCalls, ACancelledCallEndsItsStreamWithoutAnAnswer) {
  auto held = send_call(7);
  ASSERT_TRUE(wait_entered(1));
  test::RawHttp other(port_);
  // An unknown id is ignored; the call's own id cancels it.
  for (const char* id : {"8", "\"7\"", "7"}) {
    other.send(test::post_request(
        fmt::format(R"({{"jsonrpc":"2.0","method":"notifications/cancelled","params":{{"requestId":{}}}}})", id), kToken,
        fmt::format("Mcp-Session-Id: {}\r\n", sid_)));
    EXPECT_EQ(other.read().status, 202u);
  }
  // True only if not a single byte arrived before the close. This call carried no progress token,
  // so not even a response header may have been sent.
  EXPECT_TRUE(held->closed_silently());
}

}  // namespace
}  // namespace hv

namespace hv {
namespace {

TEST_F(HeldCalls, AStopLetsACallInProgressAnswerAndThenCloses) {
  auto held = send_call(9);
  ASSERT_TRUE(wait_entered(1));
  // The stop succeeds while the call is still held, since release_ is set only afterwards;
  // stopping does not wait for running calls to finish.
  ASSERT_TRUE(stop().ok);
  release_ = true;
  auto r = held->read();
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find(R"("text":"held")"), std::string::npos) << r.body;
  // The late answer is complete but announces the end of the connection, so the client knows not
  // to send another request on it.
  EXPECT_EQ(r.header("connection"), "close");
}

}  // namespace
}  // namespace hv
