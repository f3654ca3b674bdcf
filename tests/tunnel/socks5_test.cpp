// The SOCKS5 handshake parser, the address texts and the accept-error decision, without
// any peer: what each greeting and request yields, how many bytes each step still needs,
// and the reply bytes.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tunnel/forwarding.h"
#include "tunnel/socks5.h"

namespace hv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds fixed byte strings to the greeting and request parsers and compares the outcome and the
// fields that go with it, then checks the reply builders, the address formatters and the
// accept-error decision against literal tables. Each row of the two parameter tables runs as a
// test of its own, labelled by its name field. The parsers get the whole input in one call, so a
// partial message is simply a shorter row. The remaining tests loop over local tables or compare
// single values.
struct GreetingCase {
  std::string name;
  Bytes in;
  Socks5Greeting::Outcome outcome;
  // The total length the buffer must reach, counted from its first byte, not the number of bytes
  // still missing. Rows with another outcome leave it at 0, and it is not compared for them.
  std::size_t need = 0;
};

class Greeting : public ::testing::TestWithParam<GreetingCase> {};

TEST_P(Greeting, Parses) {
  const auto& c = GetParam();
  auto g = parse_socks5_greeting(c.in);
  EXPECT_EQ(g.outcome, c.outcome);
  if (c.outcome == Socks5Greeting::Outcome::NeedMore) {
    EXPECT_EQ(g.need, c.need);
  }
}

using G = Socks5Greeting::Outcome;
// MethodsMissing announces three methods but carries one, so the need is 2 header bytes + 3 = 5. A
// lone 4 still asks for two bytes: the version is judged only once the method count has arrived
// too. Method 0 is accepted at any place in the list, as PasswordThenNoAuth shows.
INSTANTIATE_TEST_SUITE_P(
    Socks5, Greeting,
    ::testing::Values(GreetingCase{"Empty", {}, G::NeedMore, 2}, GreetingCase{"OneByte", {5}, G::NeedMore, 2},
                      GreetingCase{"MethodsMissing", {5, 3, 0}, G::NeedMore, 5},
                      GreetingCase{"NoAuthOnly", {5, 1, 0}, G::NoAuth},
                      GreetingCase{"PasswordOnly", {5, 1, 2}, G::NoAcceptableMethod},
                      GreetingCase{"NoMethods", {5, 0}, G::NoAcceptableMethod},
                      GreetingCase{"PasswordThenNoAuth", {5, 2, 2, 0}, G::NoAuth},
                      GreetingCase{"Version4", {4, 1, 0}, G::BadVersion},
                      GreetingCase{"Version4Early", {4}, G::NeedMore, 2}),
    [](const auto& info) { return info.param.name; });

struct RequestCase {
  std::string name;
  Bytes in;
  Socks5Request::Outcome outcome;
  std::size_t need = 0;          // NeedMore
  std::uint8_t reply = 0;        // Refuse
  std::string host;              // Connect
  std::uint16_t port = 0;        // Connect
};

class Request : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Request, Parses) {
  const auto& c = GetParam();
  auto r = parse_socks5_request(c.in);
  // A wrong outcome must stop the test here, because the switch below picks the fields to compare
  // by the expected outcome and they would mean nothing for another one.
  ASSERT_EQ(r.outcome, c.outcome);
  switch (c.outcome) {
    case Socks5Request::Outcome::NeedMore: EXPECT_EQ(r.need, c.need); break;
    case Socks5Request::Outcome::Refuse: EXPECT_EQ(r.reply, c.reply); break;
    case Socks5Request::Outcome::Connect:
      EXPECT_EQ(r.host, c.host);
      EXPECT_EQ(r.port, c.port);
      break;
  }
}

using R = Socks5Request::Outcome;
// The needs are whole request lengths: IPv4 is 4 + 4 + 2 = 10, IPv6 is 4 + 16 + 2 = 22, and a
// four-letter name is 4 + 1 + 4 + 2 = 11. Ports are big-endian, so 0x1F, 0x90 gives 31 * 256 + 144
// = 8080. Bind and AddressType2 are refused from four bytes, before any address arrives. The byte
// 0xFF in a name becomes U+FFFD, and the expected literal is split before "b" because the hex
// escape would otherwise take that letter as another digit.
INSTANTIATE_TEST_SUITE_P(
    Socks5, Request,
    ::testing::Values(
        RequestCase{"Empty", {}, R::NeedMore, 4},
        RequestCase{"Ipv4Partial", {5, 1, 0, 1, 127, 0}, R::NeedMore, 10},
        RequestCase{"Ipv4", {5, 1, 0, 1, 10, 1, 2, 3, 0x1F, 0x90}, R::Connect, 0, 0, "10.1.2.3", 8080},
        RequestCase{"Ipv6Loopback", {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80},
                    R::Connect, 0, 0, "::1", 80},
        RequestCase{"Ipv6Partial", {5, 1, 0, 4, 0, 0}, R::NeedMore, 22},
        RequestCase{"NameLengthMissing", {5, 1, 0, 3}, R::NeedMore, 5},
        RequestCase{"NamePartial", {5, 1, 0, 3, 4, 'h', 'o'}, R::NeedMore, 11},
        RequestCase{"Name", {5, 1, 0, 3, 4, 'h', 'o', 's', 't', 0, 22}, R::Connect, 0, 0, "host", 22},
        RequestCase{"EmptyName", {5, 1, 0, 3, 0, 0, 22}, R::Connect, 0, 0, "", 22},
        RequestCase{"InvalidUtf8Name", {5, 1, 0, 3, 3, 'a', 0xFF, 'b', 0, 1}, R::Connect, 0, 0, "a\xEF\xBF\xBD" "b", 1},
        RequestCase{"Version4Served", {4, 1, 0, 1, 1, 2, 3, 4, 0, 7}, R::Connect, 0, 0, "1.2.3.4", 7},
        RequestCase{"Bind", {5, 2, 0, 1}, R::Refuse, 0, kSocksCommandNotSupported},
        RequestCase{"UdpAssociate", {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, R::Refuse, 0, kSocksCommandNotSupported},
        RequestCase{"AddressType2", {5, 1, 0, 2}, R::Refuse, 0, kSocksAddressTypeNotSupported}),
    [](const auto& info) { return info.param.name; });

TEST(Socks5, RepliesAreTenBytesWithAZeroIpv4Address) {
  const std::array<std::uint8_t, 10> refused{5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(socks5_reply(kSocksConnectionRefused), refused);
  const std::array<std::uint8_t, 10> ok{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(socks5_reply(kSocksSucceeded), ok);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // template list and the braces.
  EXPECT_EQ(socks5_method_reply(true), (std::array<std::uint8_t, 2>{5, 0}));
  EXPECT_EQ(socks5_method_reply(false), (std::array<std::uint8_t, 2>{5, 0xFF}));
}

TEST(Socks5, Ipv6TextIsTheRecommendedForm) {
  struct Case {
    std::array<std::uint16_t, 8> groups;
    std::string text;
  };
  // Expected texts use lowercase hex without leading zeros, so 0x0F prints as "f". Only one run of
  // zeros is shortened to "::", even where a second run is just as long.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},   // the first of equal runs
      {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {{0x2001, 0xDB8, 0xABCD, 0, 0, 0, 0, 0x0F}, "2001:db8:abcd::f"},
      {{0xfe80, 0, 0, 0, 0x1, 0x2, 0x3, 0x4}, "fe80::1:2:3:4"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 16> b{};
    for (int i = 0; i < 8; ++i) {
      // The high byte goes first, in network order: group 0x2001 is stored as 0x20, 0x01.
      b[2 * i] = static_cast<std::uint8_t>(c.groups[i] >> 8);
      b[2 * i + 1] = static_cast<std::uint8_t>(c.groups[i]);
    }
    EXPECT_EQ(ipv6_text(b), c.text);
  }
  const std::array<std::uint8_t, 4> v4{192, 168, 0, 10};
  EXPECT_EQ(ipv4_text(v4), "192.168.0.10");
}

TEST(AcceptErrors, OnlyABrokenListenerEndsTheLoop) {
  struct Case {
    int err;
    bool transient;
    bool pause;
  };
  // Running out of descriptors, buffers or memory is transient and asks for a pause; an aborted
  // connection or a network error is transient without one. The last three errors concern the
  // listening socket itself and are not transient.
  const std::vector<Case> cases = {
      {EMFILE, true, true},        {ENFILE, true, true},        {ENOBUFS, true, true},
      {ENOMEM, true, true},        {ECONNABORTED, true, false}, {EPROTO, true, false},
      {ENETDOWN, true, false},     {EHOSTUNREACH, true, false}, {ENETUNREACH, true, false},
      {EBADF, false, false},       {EINVAL, false, false},      {ENOTSOCK, false, false},
  };
  for (const auto& c : cases) {
    // Starts as true so that rows expecting false pass only if the call clears the flag itself.
    bool pause = true;
    EXPECT_EQ(accept_error_is_transient(c.err, pause), c.transient) << c.err;
    EXPECT_EQ(pause, c.pause) << c.err;
  }
}

}  // namespace
}  // namespace hv
