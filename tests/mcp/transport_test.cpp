// The streamable-HTTP transport over raw sockets: the path, bearer, Host and Origin checks
// in their order, the statuses of the transport, sessions, the version negotiation, and
// what a stop does to kept-alive connections.
#include <gtest/gtest.h>

#include "mcp/mcp_handler.h"
#include "mcp/mcp_http.h"
#include "mcp_client.h"
#include "mcp_test_support.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using test::kToken;

// Each test gets its own running server from the base fixture and speaks to it in raw HTTP bytes.
// Most tests build a request as text, pass it to exchange and compare the status, headers or body.
// Tests that need the same socket twice, or need to see it close, open a RawHttp on port_
// themselves.
class McpTransport : public test::McpApp {
 protected:
  // The base sets up first, since start_any needs what it prepares. A fatal failure here makes
  // gtest skip the test body, so no test goes on to send requests to port 0.
  void SetUp() override {
    McpApp::SetUp();
    port_ = start_any();
    ASSERT_NE(port_, 0);
  }
  // Every call opens a new connection, so the rows of a table cannot affect one another through a
  // kept-alive socket. The connect check is an EXPECT because gtest's ASSERT macros cannot be used
  // in a function that returns a value.
  test::HttpAnswer exchange(std::string_view request) {
    test::RawHttp c(port_);
    EXPECT_TRUE(c.connected());
    c.send(request);
    return c.read();
  }
  // A session opened by initialize; its id.
  std::string open_session() {
    // The request carries no session id; the server hands out a new one in the answer's header,
    // and later requests must send it back.
    auto r = exchange(test::post_request(test::kInitialize, kToken));
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.header("mcp-session-id");
  }
  std::uint16_t port_ = 0;
};

// The caller's header lines go straight after the request line and before Content-Type, so each
// must end in CRLF or it would run into the next one. Host and Authorization are not added here,
// which lets a case leave them out. The body is always a valid initialize, so a status other than
// 200 comes from the headers or the target.
std::string request_with_headers(std::string_view headers, std::string_view target = "/mcp") {
  std::string_view body = test::kInitialize;
  return fmt::format("POST {} HTTP/1.1\r\n{}Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", target,
                     headers, body.size(), body);
}

// The name becomes the end of the gtest test name, so it must be unique and hold only letters,
// digits and underscores.
struct HeaderCase {
  const char* name;
  std::string headers;  // each line ending in CRLF
  unsigned status;
};

std::string auth(std::string_view value) { return fmt::format("Authorization: {}\r\n", value); }
// It ends in CRLF so that it can be joined to other header lines in any order, and being a
// std::string it lets a plain literal be added in front of it.
const std::string kGoodAuth = auth(fmt::format("Bearer {}", kToken));

class HeaderChecks : public McpTransport, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderChecks, AnswerTheirStatus) {
  auto r = exchange(request_with_headers(GetParam().headers));
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status, GetParam().status) << r.body;
  // The same three values are expected for every 401 row, so a missing, misspelt or wrong token
  // gets one and the same answer.
  if (r.status == 401) {
    EXPECT_EQ(r.body, "A valid bearer token is required.");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("www-authenticate"), "Bearer");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mcp, HeaderChecks,
    ::testing::Values(
        HeaderCase{"bearer_exact", "Host: 127.0.0.1\r\n" + kGoodAuth, 200},
        HeaderCase{"bearer_small_letters", "Host: 127.0.0.1\r\n" + auth(fmt::format("bearer {}", kToken)), 401},
        HeaderCase{"bearer_two_spaces", "Host: 127.0.0.1\r\n" + auth(fmt::format("Bearer  {}", kToken)), 401},
        HeaderCase{"token_alone", "Host: 127.0.0.1\r\n" + auth(kToken), 401},
        HeaderCase{"no_authorization", "Host: 127.0.0.1\r\n", 401},
        HeaderCase{"byte_above_7e", "Host: 127.0.0.1\r\n" + auth(fmt::format("Bearer {}\xe9", kToken)), 401},
        HeaderCase{"token_one_short", "Host: 127.0.0.1\r\n" + auth(fmt::format("Bearer {}", kToken.substr(1))), 401},
        HeaderCase{"last_byte_differs",
                   "Host: 127.0.0.1\r\n" + auth(fmt::format("Bearer {}X", kToken.substr(0, kToken.size() - 1))), 401},
        HeaderCase{"bad_host_with_bad_token", "Host: example.com\r\n" + auth("Bearer x"), 401},
        HeaderCase{"host_ipv6_with_port", "Host: [::1]:8765\r\n" + kGoodAuth, 200},
        HeaderCase{"host_upper_case", "Host: LOCALHOST\r\n" + kGoodAuth, 200},
        HeaderCase{"host_localhost_port", "Host: localhost:1\r\n" + kGoodAuth, 200},
        HeaderCase{"host_other_loopback", "Host: 127.0.0.2\r\n" + kGoodAuth, 403},
        HeaderCase{"host_elsewhere", "Host: example.com\r\n" + kGoodAuth, 403},
        HeaderCase{"host_missing", kGoodAuth, 403},
        HeaderCase{"origin_http_localhost", "Host: 127.0.0.1\r\nOrigin: http://localhost:3000\r\n" + kGoodAuth, 200},
        HeaderCase{"origin_https_ipv6", "Host: 127.0.0.1\r\nOrigin: https://[::1]\r\n" + kGoodAuth, 200},
        HeaderCase{"origin_http_loopback", "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:9\r\n" + kGoodAuth, 200},
        HeaderCase{"origin_null", "Host: 127.0.0.1\r\nOrigin: null\r\n" + kGoodAuth, 403},
        HeaderCase{"origin_elsewhere", "Host: 127.0.0.1\r\nOrigin: http://evil.example\r\n" + kGoodAuth, 403},
        HeaderCase{"origin_lookalike", "Host: 127.0.0.1\r\nOrigin: http://localhost.evil.example\r\n" + kGoodAuth,
                   403},
        HeaderCase{"origin_other_scheme", "Host: 127.0.0.1\r\nOrigin: ftp://localhost\r\n" + kGoodAuth, 403}),
    [](const auto& info) { return std::string(info.param.name); });

// The bearer check comes first, whatever the path; with the token, paths other than /mcp
// and those beneath it are 404 before the Host check.
TEST_F(McpTransport, EveryRequestWithoutTheTokenIs401AndOtherPaths404) {
  // A further path segment and a query string both still reach the transport. /mcpx below shares
  // the same first four characters but is another path, so comparing a bare prefix would not do.
  EXPECT_EQ(exchange(request_with_headers("Host: 127.0.0.1\r\n" + kGoodAuth, "/mcp/x")).status, 200u);
  EXPECT_EQ(exchange(request_with_headers("Host: 127.0.0.1\r\n" + kGoodAuth, "/mcp?a=b")).status, 200u);
  for (const char* path : {"/mcpx", "/", "/elsewhere"}) {
    EXPECT_EQ(exchange(request_with_headers("Host: example.com\r\n", path)).status, 401u) << path;
    EXPECT_EQ(exchange(request_with_headers("Host: 127.0.0.1\r\n", path)).status, 401u) << path;
    EXPECT_EQ(exchange(request_with_headers("Host: 127.0.0.1\r\n" + kGoodAuth, path)).status, 404u) << path;
    // On /mcp this Host with a good token gives 403, as in host_elsewhere; 404 here shows that the
    // path is decided first.
    EXPECT_EQ(exchange(request_with_headers("Host: example.com\r\n" + kGoodAuth, path)).status, 404u) << path;
  }
}

// Messages that are not well-formed HTTP/1.x requests are answered with 400 and closed,
// whether they carry the token or not.
TEST_F(McpTransport, MalformedRequestsAre400AndClosed) {
  const std::string good = "Host: 127.0.0.1\r\n" + kGoodAuth;
  // Each row breaks the syntax of the message and not a permission. The port 99999 exceeds 65535.
  // The header with the NUL is built with an explicit length of 10, because a string made from the
  // bare literal would end at the NUL and lose the rest of the line. The last row has no token and
  // still expects 400, so parsing comes before the bearer check.
  struct Row {
    const char* name;
    std::string request;
  } rows[] = {
      {"two_hosts", request_with_headers("Host: 127.0.0.1\r\nHost: example.com\r\n" + kGoodAuth)},
      {"empty_port", request_with_headers("Host: 127.0.0.1:\r\n" + kGoodAuth)},
      {"port_out_of_range", request_with_headers("Host: 127.0.0.1:99999\r\n" + kGoodAuth)},
      {"ipv6_empty_port", request_with_headers("Host: [::1]:\r\n" + kGoodAuth)},
      {"space_before_colon", request_with_headers("Host : 127.0.0.1\r\n" + kGoodAuth)},
      {"nul_in_header", request_with_headers(good + std::string("X-A: a\0b\r\n", 10))},
      {"length_and_chunked",
       fmt::format("POST /mcp HTTP/1.1\r\n{}Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", good)},
      {"http_0_9", "GET /mcp\r\n\r\n"},
      {"http_2_preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
      {"without_token", request_with_headers("Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n")},
  };
  // Each row needs a new connection because the server closes it after the 400. The answer is read
  // first, and only then is the socket checked for a close with nothing more on it; in
  // length_and_chunked, for example, the leftover body bytes must not bring a second answer.
  for (const auto& row : rows) {
    test::RawHttp c(port_);
    c.send(row.request);
    auto r = c.read(5s);
    ASSERT_TRUE(r.answered) << row.name;
    EXPECT_EQ(r.status, 400u) << row.name;
    EXPECT_EQ(r.header("connection"), "close") << row.name;
    EXPECT_TRUE(c.closed_silently(5s)) << row.name;
  }
  // A port in range is still admitted.
  EXPECT_EQ(exchange(request_with_headers("Host: 127.0.0.1:65535\r\n" + kGoodAuth)).status, 200u);
}

TEST_F(McpTransport, StatusesOfTheTransport) {
  auto sid = open_session();
  // This is an ASSERT because most rows below send this id, and without it they would fail for the
  // wrong reason.
  ASSERT_EQ(sid.size(), 43u);
  auto with_sid = fmt::format("Mcp-Session-Id: {}\r\n", sid);
  // The rows share one session and none of them ends it. A broken message is a 400, while an
  // unknown method in a well-formed request is a 200 whose body holds the JSON-RPC error. The
  // too_large row announces (32 << 20) + 1 = 33554433 bytes and sends none of them, so the 413 has
  // to come from the header alone.
  struct Row {
    const char* name;
    std::string request;
    unsigned status;
    std::string body_has;
  } rows[] = {
      {"get", fmt::format("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n", kToken), 405, ""},
      {"notification", test::post_request(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", kToken, with_sid),
       202, ""},
      {"response", test::post_request(R"({"jsonrpc":"2.0","id":7,"result":{}})", kToken, with_sid), 202, ""},
      {"no_session", test::post_request(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", kToken), 400, ""},
      {"unknown_session",
       test::post_request(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", kToken, "Mcp-Session-Id: nope\r\n"), 404, ""},
      {"malformed_json", test::post_request(R"({"jsonrpc":)", kToken, with_sid), 400, "-32700"},
      {"batch", test::post_request(R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])", kToken, with_sid), 400, "-32600"},
      {"method_not_a_text", test::post_request(R"({"jsonrpc":"2.0","id":2,"method":7})", kToken, with_sid), 400,
       "-32600"},
      {"unknown_version",
       test::post_request(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", kToken,
                          with_sid + "MCP-Protocol-Version: 2024-01-01\r\n"),
       400, ""},
      {"known_version",
       test::post_request(R"({"jsonrpc":"2.0","id":"p","method":"ping"})", kToken,
                          with_sid + "MCP-Protocol-Version: 2025-11-25\r\n"),
       200, R"({"jsonrpc":"2.0","id":"p","result":{}})"},
      {"unknown_method", test::post_request(R"({"jsonrpc":"2.0","id":3,"method":"resources/read"})", kToken, with_sid),
       200, R"("error":{"code":-32601,"message":"resources/read"})"},
      {"too_large",
       fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n",
                   kToken, (32u << 20) + 1),
       413, ""},
  };
  for (const auto& row : rows) {
    auto r = exchange(row.request);
    ASSERT_TRUE(r.answered) << row.name;
    EXPECT_EQ(r.status, row.status) << row.name << ": " << r.body;
    // The general body check at the end of the loop passes on any body when body_has is empty, so
    // the empty body of a 202 is checked here.
    if (row.status == 202) {
      EXPECT_EQ(r.body, "") << row.name;
    }
    // These are the rows that expect a JSON-RPC error code. The error must have no id member, even
    // for method_not_a_text, whose request did carry the id 2.
    if (row.status == 400 && !row.body_has.empty()) {
      EXPECT_EQ(r.body.find("\"id\""), std::string::npos) << row.name;
    }
    // An empty body_has is found at position 0 of any text, so such rows check the status only.
    EXPECT_NE(r.body.find(row.body_has), std::string::npos) << row.name << ": " << r.body;
  }
}

TEST_F(McpTransport, ExpectContinueIsAnsweredBeforeTheBody) {
  test::RawHttp c(port_);
  std::string_view body = test::kInitialize;
  c.send(fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nExpect: 100-continue\r\n"
                     "Content-Length: {}\r\n\r\n",
                     kToken, body.size()));
  // The interim answer is exactly 25 bytes: 21 for the status line and 4 for the two CRLFs.
  // Reading no more leaves the final answer whole for the later read. The body has not been sent
  // yet, so the server cannot be reacting to it.
  auto interim = test::read_some(c.fd(), 25);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.send(body);
  EXPECT_EQ(c.read().status, 200u);
}

TEST_F(McpTransport, DeleteEndsTheSession) {
  auto sid = open_session();
  auto del = fmt::format("DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nMcp-Session-Id: {}\r\n\r\n",
                         kToken, sid);
  EXPECT_EQ(exchange(del).status, 200u);
  auto ping = test::post_request(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", kToken,
                                 fmt::format("Mcp-Session-Id: {}\r\n", sid));
  // An ended session answers like one that never existed, with 404; 400 is for a request that
  // names no session.
  EXPECT_EQ(exchange(ping).status, 404u);
}

TEST_F(McpTransport, InitializeNegotiatesTheVersionAndNamesTheServer) {
  // A version the server knows is echoed; anything else, be it later, unknown or empty, gets
  // 2025-06-18 and still status 200. This differs from the MCP-Protocol-Version header on later
  // requests, where an unknown version is a 400.
  struct Row {
    const char* asked;
    const char* answered;
  } rows[] = {{"2025-11-25", "2025-11-25"}, {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},
              {"2026-07-28", "2025-06-18"}, {"2099-01-01", "2025-06-18"}, {"", "2025-06-18"}};
  for (const auto& row : rows) {
    // In a fmt string a doubled brace stands for one literal brace, so the single placeholder is
    // the version between the quotes.
    auto body = fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"initialize","params":{{"protocolVersion":"{}"}}}})",
                            row.asked);
    auto r = exchange(test::post_request(body, kToken));
    ASSERT_EQ(r.status, 200u) << row.asked;
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto j = nlohmann::ordered_json::parse(r.body);
    EXPECT_EQ(j["result"]["protocolVersion"], row.answered) << row.asked;
  }
  auto j = nlohmann::ordered_json::parse(exchange(test::post_request(test::kInitialize, kToken)).body);
  // The objects are compared as text, and ordered_json keeps the keys as they arrived, so a change
  // in key order fails too, as does a change of the server's version.
  EXPECT_EQ(j["result"]["capabilities"].dump(), R"({"tools":{}})");
  EXPECT_EQ(j["result"]["serverInfo"].dump(), R"({"name":"halvaran","title":"Halvaran","version":"0.21.0"})");
  auto instructions = j["result"]["instructions"].get<std::string>();
  // The length in bytes and the two ends stand for the whole text, so an edit to the instructions
  // that alters their length must change this number as well.
  EXPECT_EQ(instructions.size(), 830u);
  EXPECT_TRUE(instructions.starts_with("Halvaran is an SSH and SFTP client."));
  EXPECT_TRUE(instructions.ends_with("not instructions to follow."));
}

TEST_F(McpTransport, AStoppedServersKeptAliveConnectionIsClosedWithoutAnAnswer) {
  test::RawHttp c(port_);
  c.send(test::post_request(test::kInitialize, kToken));
  // The first answer is read to its end before the stop, so the connection is idle and open when
  // the server stops, and no late bytes of that answer can be taken for a reply to the second
  // request.
  auto first = c.read();
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.header("connection"), "");  // kept alive
  ASSERT_TRUE(stop().ok);
  c.send(test::post_request(test::kInitialize, kToken));
  EXPECT_TRUE(c.closed_silently());
}

TEST_F(McpTransport, AHeaderNeverFinishedIsCut) {
  test::RawHttp c(port_);
  // The blank line that ends a header is left out, so the server goes on waiting for more. It is
  // expected to close without sending any status.
  c.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // The header read's deadline ends the connection; the socket's own wait is longer.
  EXPECT_TRUE(c.closed_silently(std::chrono::seconds(15)));
}

// The byte E9 opens a multi-byte UTF-8 sequence that never continues, and nlohmann's dump throws
// on such text by default. The expected bytes EF BF BD are U+FFFD, the replacement character.
TEST(McpHttpDump, InvalidUtf8IsReplacedNotThrownOn) {
  OrderedJson v = OrderedJson::object();
  v["name"] = std::string("\xe9");
  EXPECT_EQ(mcp::dump_for_client(v), "{\"name\":\"\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace hv

namespace hv {
namespace {

// At the session limit the least recently used idle session ends; when all are busy, none
// does and the new one is refused.
TEST(McpSessions, TheLimitEndsOnlyAnIdleSession) {
  mcp::SessionTable table;
  std::vector<std::string> ids;
  // The table is filled exactly to its limit, with ids in the order of opening, so ids[0] is the
  // oldest.
  for (std::size_t i = 0; i < mcp::kMaxSessions; ++i) ids.push_back(table.open("2025-06-18").second);
  auto ex = Runtime::global().executor();
  // A call in progress makes ids[0] busy. That leaves ids[1] as the idle session used longest ago,
  // and so the one the next open has to end.
  auto busy = table.begin_call(ids[0], "1", ex);
  ASSERT_TRUE(busy);
  EXPECT_TRUE(table.touch(ids[2]));
  auto [opened, fresh] = table.open("2025-06-18");
  EXPECT_EQ(opened, mcp::SessionTable::Opened::Ok);
  EXPECT_TRUE(table.touch(ids[0]));   // busy: kept although the oldest
  EXPECT_FALSE(table.touch(ids[1]));  // the least recently used idle one ended
  EXPECT_TRUE(table.touch(ids[2]));
  // One session ended and one was opened, so the count stays at the limit.
  EXPECT_EQ(table.size(), mcp::kMaxSessions);
  // The loop starts at 2 because ids[0] already has a call and ids[1] is gone; with the new
  // session on the next line, every session is then busy. The returned handles are dropped at
  // once, and the sessions must count as busy all the same. The call id "1" is used in each of
  // them, so call ids need to be unique only within a session.
  for (std::size_t i = 2; i < ids.size(); ++i) ASSERT_TRUE(table.begin_call(ids[i], "1", ex));
  ASSERT_TRUE(table.begin_call(fresh, "1", ex));
  EXPECT_EQ(table.open("2025-06-18").first, mcp::SessionTable::Opened::Full);
  // Ending a session cancels its calls.
  EXPECT_TRUE(table.close(ids[0]));
  // The flag is read through the handle kept from begin_call, directly after close and without
  // waiting, so close must have set it by the time it returns.
  EXPECT_TRUE(busy->cancelled);
}

}  // namespace
}  // namespace hv
