/*
 * Checks whether a connection to a host goes through the WireGuard tunnel or directly, and how
 * opening a stream through the tunnel fails. The parsing and cache tests pin the building blocks
 * alone; the RouteDecision tests run `tunnel_route` on a `WgState` to which a `NetstackDouble`
 * gives a tunnel. An IPv4 literal is held straight against the allowed networks. A name is first
 * asked of the tunnel's DNS, if it has one, through the cache in the state, and without an answer
 * there goes to the system resolver. That resolver is replaced through a global hook, which the
 * fixture resets after each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

#include "lib/resolver.h"
#include "netstack_double.h"
#include "wg/route.h"

namespace hv {
namespace {

using test::NetstackDouble;
using test::run_task;

// Dereferences without a check, so it may be given valid literals only.
Ipv4 ip(std::string_view s) { return *parse_ipv4(s); }

std::vector<Ipv4Net> nets_of(std::vector<std::string> allowed) {
  WgConfig c;
  c.allowed_ips = std::move(allowed);
  return parse_allowed_ips(c);
}

// Turns the decision into one value: an address means through the tunnel, none means direct. It
// also checks on the way that the route carries the caller's port and the same state object.
std::optional<Ipv4> routed(std::shared_ptr<WgState> wg, const std::string& host, std::uint16_t port = 22) {
  auto r = run_task(tunnel_route(wg, host, port));
  if (!r) return std::nullopt;
  EXPECT_EQ(r->port, port);
  EXPECT_EQ(r->state, wg);
  return r->address;
}

// Exactly four decimal parts from 0 to 255 with nothing around them. A leading zero is refused, as
// some parsers read such a part as octal, but a lone 0 is fine.
TEST(RouteParse, Ipv4Literals) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"10.1.2.3", true}, {"0.0.0.0", true},  {"255.255.255.255", true}, {"256.1.1.1", false},
               {"1.2.3", false},   {"1.2.3.4.5", false}, {"01.2.3.4", false},      {"1.2.3.4 ", false},
               {"", false},        {"a.b.c.d", false},   {"1..2.3", false},        {"::1", false},
               {"1.2.3.-4", false}, {"0001.2.3.4", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_ipv4(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(format_ipv4(ip("10.1.2.3")), "10.1.2.3");
}

// An unusable entry is skipped without spoiling the rest: of eleven entries five remain, in their
// order. No slash means a single host (/32), "+24" reads as 24, and "012" is decimal 12, not octal
// 10. A bare slash is not taken as /32 or /0.
TEST(RouteParse, AllowedIps) {
  auto nets = nets_of({"10.1.0.0/16", "10.1.2.3", "0.0.0.0/0", "192.168.1.0/+24", "fd00::/8", "10.0.0.0/33",
                                 "10.0.0.0/", "10.0.0.0/+", "10.0.0.0/x", "host/8", "172.16.0.0/012"});
  std::vector<Ipv4Net> want = {{ip("10.1.0.0"), 16}, {ip("10.1.2.3"), 32}, {ip("0.0.0.0"), 0},
                               {ip("192.168.1.0"), 24}, {ip("172.16.0.0"), 12}};
  EXPECT_EQ(nets, want);
  EXPECT_TRUE(nets_of({}).empty());
}

TEST(RouteParse, NetworkContainment) {
  struct Case {
    const char* net;
    const char* addr;
    bool in;
  } cases[] = {{"10.1.0.0/16", "10.1.2.3", true}, {"10.1.0.0/16", "10.2.0.1", false}, {"0.0.0.0/0", "8.8.8.8", true},
               {"10.1.2.3", "10.1.2.3", true},    {"10.1.2.3", "10.1.2.4", false},    {"10.1.2.99/24", "10.1.2.3", true},
               {"128.0.0.0/1", "127.255.255.255", false}, {"128.0.0.0/1", "200.0.0.1", true}};
  for (const auto& c : cases) {
    auto nets = nets_of({c.net});
    ASSERT_EQ(nets.size(), 1u);
    EXPECT_EQ(nets[0].contains(ip(c.addr)), c.in) << c.net << " " << c.addr;
  }
}

// Order must survive because the first address inside the allowed networks is the one used.
TEST(RouteParse, CollectIpv4KeepsOrderAndDuplicatesAndDropsIpv6) {
  auto v4 = [](const char* s) {
    ResolvedAddress a;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, s, &sin.sin_addr);
    std::memcpy(&a.addr, &sin, sizeof sin);
    a.len = sizeof sin;
    return a;
  };
  ResolvedAddress six;
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  std::memcpy(&six.addr, &sin6, sizeof sin6);
  six.len = sizeof sin6;
  auto out = collect_ipv4_addrs({v4("10.0.0.2"), six, v4("10.0.0.1"), v4("10.0.0.2")});
  EXPECT_EQ(out, (std::vector<Ipv4>{ip("10.0.0.2"), ip("10.0.0.1"), ip("10.0.0.2")}));
  EXPECT_TRUE(collect_ipv4_addrs({}).empty());
}

// An answer with addresses lives 60 s, an empty one 30 s, and at the exact second of expiry it is
// already dead. Times are passed in, so the test needn't sleep.
TEST(RouteDnsCache, LiveStrictlyBeforeExpiry) {
  DnsCache c;
  auto t0 = DnsCache::Clock::now();
  c.insert("full", {ip("10.0.0.1")}, t0);
  c.insert("empty", {}, t0);
  EXPECT_TRUE(c.lookup("full", t0 + std::chrono::seconds(59)));
  EXPECT_FALSE(c.lookup("full", t0 + std::chrono::seconds(60)));
  auto e = c.lookup("empty", t0 + std::chrono::seconds(29));
  // Found but empty is not the same as not found: it records that the tunnel had no answer, so it
  // need not be asked again yet.
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
  EXPECT_FALSE(c.lookup("empty", t0 + std::chrono::seconds(30)));
  EXPECT_FALSE(c.lookup("FULL", t0));  // keyed by the exact text
}

class RouteDecision : public ::testing::Test {
 protected:
  // The tests' hooks capture locals by reference, so one left installed would be called after
  // those locals are gone.
  void TearDown() override { set_resolver_for_tests({}); }
  std::shared_ptr<WgState> wg_ = WgState::create();
};

TEST_F(RouteDecision, NoStateOrNoTunnelIsDirectWithoutResolving) {
  std::atomic<int> resolves{0};
  set_resolver_for_tests([&](const std::string&, std::uint16_t) {
    ++resolves;
    return ResolveOutcome{};
  });
  EXPECT_FALSE(routed(nullptr, "10.1.2.3"));
  // A name would need resolving, so a count of zero shows that the tunnel is checked for before
  // any look-up.
  EXPECT_FALSE(routed(wg_, "db.corp"));
  EXPECT_EQ(resolves.load(), 0);
}

TEST_F(RouteDecision, LiteralsAgainstAllowedIps) {
  NetstackDouble stack(wg_, {{"10.1.0.0/16", "192.168.7.7", "fd00::/8", "10.9.0.0/33"}, {}});
  EXPECT_EQ(routed(wg_, "10.1.2.3", 2222), ip("10.1.2.3"));
  EXPECT_FALSE(routed(wg_, "10.2.0.1"));
  EXPECT_EQ(routed(wg_, "192.168.7.7"), ip("192.168.7.7"));
  EXPECT_FALSE(routed(wg_, "192.168.7.8"));
  // The /33 entry is dropped, not cut down to /32 or taken as a wider network, so this address
  // goes direct.
  EXPECT_FALSE(routed(wg_, "10.9.0.1"));
  EXPECT_EQ(stack.lookup_count.load(), 0);
}

TEST_F(RouteDecision, DefaultRouteTakesEveryIpv4ButNoIpv6) {
  NetstackDouble stack(wg_, {{"0.0.0.0/0"}, {}});
  EXPECT_EQ(routed(wg_, "8.8.4.4"), ip("8.8.4.4"));
  EXPECT_FALSE(routed(wg_, "::1"));  // an IPv6 literal is looked up like a name: no IPv4 answer
  EXPECT_EQ(routed(wg_, "localhost"), ip("127.0.0.1"));
}

TEST_F(RouteDecision, TunnelDnsAnswersAreUsedAndCached) {
  NetstackDouble stack(wg_, {{"10.1.0.0/16"}, {"10.1.0.53"}});
  stack.lookups["db.corp"] = {NetstackDouble::Answer::List, {ip("10.7.0.1"), ip("10.1.0.5"), ip("10.1.0.6")}};
  stack.lookups["web.corp"] = {NetstackDouble::Answer::List, {ip("10.8.0.1")}};
  std::vector<std::string> asked;
  set_resolver_for_tests([&](const std::string& h, std::uint16_t) {
    asked.push_back(h);
    return ResolveOutcome{EAI_NONAME, 0, {}};
  });
  EXPECT_EQ(routed(wg_, "db.corp"), ip("10.1.0.5"));  // the first candidate inside the networks
  EXPECT_EQ(routed(wg_, "db.corp"), ip("10.1.0.5"));
  EXPECT_EQ(stack.lookup_count.load(), 1);
  // An answer from the tunnel is final even when no address fits: `asked` stays empty, so the
  // system resolver gets no second say.
  EXPECT_FALSE(routed(wg_, "web.corp"));  // answered, but outside: direct
  EXPECT_TRUE(asked.empty());
  // The cache keeps the addresses as answered, not the decision: web.corp's address is stored
  // although it led to a direct connection.
  auto cached = run_task([](std::shared_ptr<WgState> wg) -> Task<std::optional<std::vector<Ipv4>>> {
    auto c = co_await wg->dns_cache.read();
    co_return c->lookup("web.corp");
  }(wg_));
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, std::vector<Ipv4>{ip("10.8.0.1")});
}

TEST_F(RouteDecision, NoTunnelAnswerFallsBackToSystemResolverAndCachesEmpty) {
  NetstackDouble stack(wg_, {{"127.0.0.0/8"}, {"10.1.0.53"}});
  stack.lookups["slow.corp"] = {NetstackDouble::Answer::Silent, {}};
  stack.lookups["dropped.corp"] = {NetstackDouble::Answer::Drop, {}};
  // An error reply (unknown name), a silent resolver and a dropped reply all count as no answer.
  for (const char* name : {"unknown.corp", "slow.corp", "dropped.corp"}) {
    // The short limit keeps the silent name from holding up the test. The waits must stay far
    // below 30 s in total, or the first empty answer would expire before it is used again below.
    auto first = run_task(lookup_through_tunnel(*wg_, name, std::chrono::milliseconds(50)));
    EXPECT_TRUE(first.empty()) << name;
  }
  EXPECT_EQ(stack.lookup_count.load(), 3);
  // Within 30 s the empty answers are used without asking the tunnel again.
  for (const char* name : {"unknown.corp", "slow.corp", "dropped.corp"})
    EXPECT_TRUE(run_task(lookup_through_tunnel(*wg_, name)).empty());
  EXPECT_EQ(stack.lookup_count.load(), 3);

  // The system resolver decides then.
  set_resolver_for_tests([](const std::string& h, std::uint16_t port) {
    return resolve_host_system(h == "slow.corp" ? "localhost" : h, port);
  });
  EXPECT_EQ(routed(wg_, "slow.corp"), ip("127.0.0.1"));
  set_resolver_for_tests([](const std::string&, std::uint16_t) { return ResolveOutcome{EAI_NONAME, 0, {}}; });
  EXPECT_FALSE(routed(wg_, "unknown.corp"));  // resolver failure: direct
  EXPECT_EQ(stack.lookup_count.load(), 3);
}

// Only the tunnel's answers go into the cache. With no tunnel DNS, localhost is resolved by the
// system and leaves no entry behind.
TEST_F(RouteDecision, TunnelWithoutDnsAsksOnlyTheSystemResolverAndCachesNothing) {
  NetstackDouble stack(wg_, {{"127.0.0.0/8"}, {}});
  EXPECT_EQ(routed(wg_, "localhost"), ip("127.0.0.1"));
  EXPECT_EQ(stack.lookup_count.load(), 0);
  auto cached = run_task([](std::shared_ptr<WgState> wg) -> Task<bool> {
    auto c = co_await wg->dns_cache.read();
    co_return c->lookup("localhost").has_value();
  }(wg_));
  EXPECT_FALSE(cached);
}

// The failures are set up from the outside in: the dial is refused, then the queue is closed, then
// the tunnel is gone. Each later state still has the earlier fault, so the changing message shows
// which check comes first.
TEST_F(RouteDecision, OpeningTheStreamFailures) {
  {
    NetstackDouble stack(wg_, {{"10.0.0.0/8"}, {}}, /*dial_port=*/0);
    auto r = run_task(open_tunnel_stream(*wg_, ip("10.0.0.1"), 22));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "The far end refused the connection through the tunnel.");
    stack.close_queue();
    r = run_task(open_tunnel_stream(*wg_, ip("10.0.0.1"), 22));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "The WireGuard tunnel has stopped.");
    stack.stop_tunnel();
    r = run_task(open_tunnel_stream(*wg_, ip("10.0.0.1"), 22));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "No WireGuard tunnel is up.");
  }
}

}  // namespace
}  // namespace hv
