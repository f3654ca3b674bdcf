// The bridge's commands: sharing sessions and the status, the token rules of mcp_start,
// restarts, a port another socket holds, and stops that overlap starts.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "mcp/token_rules.h"
#include "mcp_client.h"
#include "mcp_test_support.h"

namespace hv {
namespace {

using test::McpApp;

// Runs the bridge's commands against a test app and compares the value, the error text and the
// dumped status after them, so the order of the status keys is checked too. Shared sessions sit in
// a map keyed by connection id, apart from the slot that holds the server: sharing works with no
// server, and a stop leaves the map as it was. The token table calls the rule function directly,
// and a fixture test then shows that a start obeys it before it touches the running server. Where
// a listener is needed, its port comes from start_any, and 0 counts as a failed start.
TEST_F(McpApp, ExposeReplacesInPlaceAndStatusCountsEverySharedSession) {
  auto s = status();
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.value.dump(), R"({"running":false,"port":null,"exposed":0})");
  EXPECT_TRUE(expose("c1", "web", "ask").ok);
  EXPECT_TRUE(expose("c1", "prod", "auto").ok);
  // The id is not looked up among open connections and an empty name is accepted, so this entry
  // counts as well.
  EXPECT_TRUE(expose("no-such-connection", "", "read-only").ok);
  {
    // The guard lives only inside this block, so the map is not locked while the next commands
    // run.
    auto sessions = mcp().sessions.write_blocking();
    ASSERT_EQ(sessions->size(), 2u);
    EXPECT_EQ(sessions->at("c1")->name, "prod");
    EXPECT_EQ(sessions->at("c1")->mode, ShareMode::Auto);
    EXPECT_EQ(sessions->at("no-such-connection")->mode, ShareMode::ReadOnly);
  }
  EXPECT_EQ(status().value.dump(), R"({"running":false,"port":null,"exposed":2})");
  // Withdrawing an id that was never shared succeeds with null and leaves the count at 2.
  auto w = test::invoke(*app_, "mcp_withdraw", {{"connectionId", "not-shared"}});
  EXPECT_TRUE(w.ok);
  EXPECT_TRUE(w.value.is_null());
  EXPECT_TRUE(test::invoke(*app_, "mcp_withdraw", {{"connectionId", "c1"}}).ok);
  EXPECT_EQ(status().value.dump(), R"({"running":false,"port":null,"exposed":1})");
}

TEST_F(McpApp, AModeTextIsMatchedExactly) {
  for (const char* bad : {"Read-only", "readonly", "ASK", ""}) {
    auto a = expose("c1", "web", bad);
    EXPECT_FALSE(a.ok) << bad;
    EXPECT_NE(a.error().find("`mode`"), std::string::npos) << a.error();
    EXPECT_NE(a.error().find("mcp_expose"), std::string::npos) << a.error();
  }
  // A refused mode leaves no entry behind, not even one with a default mode.
  EXPECT_EQ(mcp().sessions.write_blocking()->size(), 0u);
}

struct TokenCase {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string token;
  std::string_view refusal;  // empty: accepted
};

class TokenRules : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenRules, DecideAsTheRulesSay) {
  auto got = mcp::token_refusal(GetParam().token);
  if (GetParam().refusal.empty()) EXPECT_FALSE(got) << *got;
  else {
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, GetParam().refusal);
  }
}

// Length is judged first, in bytes and without the surrounding spaces: 15 letters between four
// spaces are 19 bytes but still too short. Six two-byte characters make 12 and are too short,
// while six four-byte ones make 24, pass the length and fail as not ASCII. A space in front is
// accepted but one at the end is refused.
INSTANTIATE_TEST_SUITE_P(
    Mcp, TokenRules,
    ::testing::Values(TokenCase{"sixteen_letters", "abcdefghijklmnop", {}},
                      TokenCase{"fifteen_letters_in_spaces", "  abcdefghijklmno  ", mcp::kTokenTooShort},
                      TokenCase{"fifteen_in_unicode_spaces", "\u3000abcdefghijklmno\u00a0", mcp::kTokenTooShort},
                      TokenCase{"leading_space", " abcdefghijklmnop", {}},
                      TokenCase{"inner_space", "abcdefgh ijklmnop", {}},
                      TokenCase{"inner_tab", "abcdefgh\tijklmnop", {}},
                      TokenCase{"six_two_byte_characters", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", mcp::kTokenTooShort},
                      TokenCase{"six_four_byte_characters", "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600",
                                mcp::kTokenUnpresentable},
                      TokenCase{"trailing_space", "abcdefghijklmnop ", mcp::kTokenUnpresentable},
                      TokenCase{"trailing_tab", "abcdefghijklmnop\t", mcp::kTokenUnpresentable},
                      TokenCase{"non_ascii", "abcdefghijklmnop\u00e9", mcp::kTokenUnpresentable},
                      TokenCase{"control_byte", "abcdefgh\x01ijklmnop", mcp::kTokenUnpresentable}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(McpApp, ARefusedTokenLeavesTheRunningServerRunning) {
  auto port = start_any();
  ASSERT_NE(port, 0);
  // The token is judged before the old server is stopped, so both refusals leave the first port in
  // the status.
  auto a = start(0, "  abcdefghijklmno  ");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(), mcp::kTokenTooShort);
  auto b = start(0, "abcdefghijklmnop ");
  EXPECT_EQ(b.error(), mcp::kTokenUnpresentable);
  auto s = status();
  EXPECT_EQ(s.value.dump(), fmt::format(R"({{"running":true,"port":{},"exposed":0}})", port));
}

TEST_F(McpApp, StartStopsTheRunningServerAndStopLeavesSharedSessions) {
  EXPECT_TRUE(expose("c1", "web", "ask").ok);
  auto first = start_any();
  auto second = start_any();
  ASSERT_NE(second, 0);
  EXPECT_NE(first, second);
  // The first server's listener is closed before the second start answered.
  test::RawHttp old(first);
  EXPECT_FALSE(old.connected());
  EXPECT_EQ(status().value.dump(), fmt::format(R"({{"running":true,"port":{},"exposed":1}})", second));
  auto stopped = stop();
  EXPECT_TRUE(stopped.ok);
  EXPECT_TRUE(stopped.value.is_null());
  // A stop with nothing running is not an error.
  EXPECT_TRUE(stop().ok);
  EXPECT_EQ(status().value.dump(), R"({"running":false,"port":null,"exposed":1})");
}

TEST_F(McpApp, FiftyRestartsOnOnePortEachServe) {
  auto port = start_any();
  ASSERT_NE(port, 0);
  for (int i = 0; i < 50; ++i) {
    // Each round has its own token, so a 200 shows that the new server answered and not one left
    // from the round before.
    auto token = fmt::format("restart-token-{:04}-xxxxxxxx", i);
    auto a = start(port, token);
    ASSERT_TRUE(a.ok) << i << ": " << a.error();
    EXPECT_EQ(a.value.get<std::uint16_t>(), port);
    test::RawHttp c(port);
    ASSERT_TRUE(c.connected());
    c.send(test::post_request(test::kInitialize, token));
    auto r = c.read();
    ASSERT_TRUE(r.answered) << i;
    EXPECT_EQ(r.status, 200u) << i;
  }
}

TEST_F(McpApp, APortAnotherSocketHoldsFailsAndNoServerRuns) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `sa` is still 0, so the system picks a free one, which getsockname then reads
  // back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto held = ntohs(sa.sin_port);
  // A server runs first: unlike a refused token, a failed listen comes after the old server was
  // stopped, so the status below shows none.
  ASSERT_NE(start_any(), 0);
  auto a = start(held);
  ::close(fd);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(), fmt::format("Cannot listen on 127.0.0.1:{}: Address already in use", held));
  EXPECT_EQ(status().value.dump(), R"({"running":false,"port":null,"exposed":0})");
}

TEST_F(McpApp, OverlappingStartsAndStopsLeaveAtMostOneServerInTheSlot) {
  std::vector<std::future<test::Answer>> calls;
  for (int i = 0; i < 8; ++i) {
    // Calls 2 and 5 are stops and the other six are starts, each on a thread of its own.
    calls.push_back(std::async(std::launch::async, [this, i] { return i % 3 == 2 ? stop() : start(0); }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get().ok);
  // Begun only after the eight calls have returned, so the status must show exactly this port.
  auto last = start_any();
  EXPECT_EQ(status().value.dump(), fmt::format(R"({{"running":true,"port":{},"exposed":0}})", last));
}

}  // namespace
}  // namespace hv
