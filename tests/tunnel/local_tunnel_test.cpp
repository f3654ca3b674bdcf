// Local tunnels against a real sshd: round trips, half-closes each way, a stop while a
// long download runs, downloads that end at once read by a slow client, a connection that
// has ended, a taken port, and which address a tunnel listens on (the resolver's order, the
// default, failures).
#include <gtest/gtest.h>

#include <netdb.h>

#include <memory>
#include <mutex>
#include <thread>

#include "lib/resolver.h"
#include "tunnel/tunnel_harness.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using namespace hv::test;

class LocalTunnel : public ConnectedTunnels {};

TEST_F(LocalTunnel, RoundTripAndTheClientHalfClosesFirst) {
  LocalServer dest([](int c) { echo_then_trailer(c, "-- end"); });
  auto port = free_port();
  auto a = t_.start(tunnel_spec("l1", "local", "127.0.0.1", port, "127.0.0.1", dest.port(), conn_));
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_TRUE(a.value.is_null());
  const std::string payload = pattern(3 * 1024 * 1024, 7);
  int s = connect_local(port);
  ASSERT_GE(s, 0);
  auto back = send_all_and_read(s, payload);
  EXPECT_TRUE(back.eof);
  EXPECT_TRUE(back.data == payload + "-- end") << back.data.size();
  // The channel names the tunnel's destination and the client's address.
  EXPECT_NE(server_->log().find("originator 127.0.0.1 port 0, target 127.0.0.1 port " + std::to_string(dest.port())),
            std::string::npos);
  EXPECT_TRUE(t_.stop("l1").ok);
}

TEST_F(LocalTunnel, TheDestinationHalfClosesFirst) {
  const std::string greeting = pattern(2 * 1024 * 1024, 2);
  const std::string payload = pattern(1024 * 1024, 3);
  Received got;
  std::optional<LocalServer> dest;
  dest.emplace([&](int c) {
    write_all(c, greeting);
    ::shutdown(c, SHUT_WR);
    got = read_to_end(c);
  });
  auto port = free_port();
  ASSERT_TRUE(t_.start(tunnel_spec("l2", "local", "127.0.0.1", port, "127.0.0.1", dest->port(), conn_)).ok);
  int s = connect_local(port);
  ASSERT_GE(s, 0);
  auto first = read_to_end(s);
  EXPECT_TRUE(first.eof);
  EXPECT_TRUE(first.data == greeting) << first.data.size();
  // The way towards the destination is still open after its end of data.
  EXPECT_TRUE(write_all(s, payload));
  ::shutdown(s, SHUT_WR);
  auto rest = read_to_end(s);
  ::close(s);
  EXPECT_TRUE(rest.eof || rest.reset);
  dest.reset();
  EXPECT_TRUE(got.eof);
  EXPECT_TRUE(got.data == payload) << got.data.size();
  EXPECT_TRUE(t_.stop("l2").ok);
}

TEST_F(LocalTunnel, StopClosesTheListenerWhileADownloadGoesOn) {
  const std::string download = pattern(48 * 1024 * 1024, 11);
  LocalServer dest([&](int c) {
    write_all(c, download);
    ::shutdown(c, SHUT_WR);
  });
  auto port = free_port();
  ASSERT_TRUE(t_.start(tunnel_spec("l3", "local", "127.0.0.1", port, "127.0.0.1", dest.port(), conn_)).ok);
  int s = connect_local(port);
  ASSERT_GE(s, 0);
  std::string head = read_exactly(s, 1024 * 1024);
  ASSERT_EQ(head.size(), 1024u * 1024u);
  auto stopped = t_.stop("l3");
  EXPECT_TRUE(stopped.ok);
  EXPECT_TRUE(stopped.value.is_null());
  EXPECT_LT(connect_local(port), 0) << "the listener is still open";
  auto rest = read_to_end(s);
  ::close(s);
  EXPECT_TRUE(rest.eof);
  EXPECT_TRUE(head + rest.data == download) << head.size() + rest.data.size();
}

// A destination that writes its data and closes at once, read through the tunnel by a
// client that takes it in small bites: the server's EOF and close come while the tunnel
// still holds data back for the client, and each download still arrives whole, then ends.
TEST_F(LocalTunnel, DownloadsThatEndAtOnceReachASlowReaderWhole) {
  struct Case {
    std::size_t size;
    // Of the client's socket (0: the system's). Not below loopback's segment size: a window
    // smaller than one segment leaves the sender waiting for its probe timer.
    int receive_buffer;
    std::size_t bite;    // what the client reads at a time
  };
  const Case cases[] = {
      {(4u << 20) + 1234, 0, 256u << 10},
      {(4u << 20) + 99, 131072, 4096},
      {(3u << 20) + 7, 0, 1000},
  };
  constexpr int kRounds = 5;
  auto port = free_port();
  std::mutex mu;
  std::shared_ptr<const std::string> payload;  // this round's
  LocalServer dest([&](int c) {
    std::shared_ptr<const std::string> p;
    {
      std::lock_guard lk(mu);
      p = payload;
    }
    write_all(c, *p);
    ::close(c);
  });
  ASSERT_TRUE(t_.start(tunnel_spec("l6", "local", "127.0.0.1", port, "127.0.0.1", dest.port(), conn_)).ok);
  unsigned seed = 40;
  for (const auto& k : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(testing::Message() << k.size << " bytes in bites of " << k.bite << ", round " << round);
      auto want = std::make_shared<const std::string>(pattern(k.size, ++seed));
      {
        std::lock_guard lk(mu);
        payload = want;
      }
      int s = connect_local(port);
      ASSERT_GE(s, 0);
      if (k.receive_buffer > 0) ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &k.receive_buffer, sizeof k.receive_buffer);
      std::string got;
      std::vector<char> buf(k.bite);
      ssize_t n = 0;
      while ((n = ::recv(s, buf.data(), buf.size(), 0)) > 0) got.append(buf.data(), static_cast<std::size_t>(n));
      ::close(s);
      EXPECT_EQ(n, 0) << "the download ended with a failure";
      ASSERT_EQ(got.size(), want->size());
      ASSERT_TRUE(got == *want);
    }
  }
  EXPECT_TRUE(t_.stop("l6").ok);
}

// A server that renews its keys after every MiB either way: libssh writes no data while a
// key exchange runs, and what the tunnel read from its client then must still go up, in
// order, after the exchange.
class LocalTunnelRekeying : public ConnectedTunnels {
 protected:
  static void SetUpTestSuite() {
    SshdOptions opts;
    opts.config = {"RekeyLimit 1M"};
    server_ = std::make_unique<SshdFixture>(opts);
  }
};

TEST_F(LocalTunnelRekeying, EveryByteGoesBothWaysAcrossKeyExchanges) {
  LocalServer dest([](int c) { echo_then_trailer(c, "-- end"); });
  auto port = free_port();
  ASSERT_TRUE(t_.start(tunnel_spec("l7", "local", "127.0.0.1", port, "127.0.0.1", dest.port(), conn_)).ok);
  const std::string payload = pattern(24 * 1024 * 1024, 13);
  int s = connect_local(port);
  ASSERT_GE(s, 0);
  auto back = send_all_and_read(s, payload);
  EXPECT_TRUE(back.eof);
  ASSERT_EQ(back.data.size(), payload.size() + 6);
  EXPECT_TRUE(back.data == payload + "-- end");
  EXPECT_GE(count_of(server_->log(), "rekeying"), 2u) << "the server renewed no keys";
  EXPECT_TRUE(t_.stop("l7").ok);
}

TEST_F(LocalTunnel, AfterDisconnectAConnectionIsClosedAtOnce) {
  LocalServer dest([](int c) { echo_then_trailer(c, ""); });
  auto port = free_port();
  ASSERT_TRUE(t_.start(tunnel_spec("l4", "local", "127.0.0.1", port, "127.0.0.1", dest.port(), conn_)).ok);
  ASSERT_TRUE(echoes("127.0.0.1", port));
  ASSERT_TRUE(t_.disconnect(conn_).ok);
  int s = connect_local(port);
  ASSERT_GE(s, 0) << "the tunnel stays until it is stopped";
  auto started = std::chrono::steady_clock::now();
  auto r = read_to_end(s);
  auto took = std::chrono::steady_clock::now() - started;
  ::close(s);
  EXPECT_TRUE(r.eof || r.reset) << "still open after "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(r.data, "");
  EXPECT_LT(took, 5s);
  EXPECT_EQ(dest.accepted(), 1);
  EXPECT_TRUE(t_.stop("l4").ok);
  EXPECT_LT(connect_local(port), 0);
}

TEST_F(LocalTunnel, ATakenPortIsRefusedWithTheSystemsText) {
  LocalServer taken([](int) {});
  auto a = t_.start(tunnel_spec("l5", "local", "127.0.0.1", taken.port(), "127.0.0.1", 9, conn_));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "Port 127.0.0.1:" + std::to_string(taken.port()) +
                           " cannot be opened: Address already in use (os error 98)");
  // Nothing was recorded: a stop of the id changes nothing.
  EXPECT_TRUE(t_.stop("l5").ok);
}

ResolvedAddress address_of(const std::string& text, std::uint16_t port) {
  auto r = resolve_host_system(text, port);  // literals only: nothing is asked of the network
  return r.addrs.at(0);
}

// The resolver answers "localhost" (or any name) with the addresses given, in that order.
struct ResolverAnswer {
  explicit ResolverAnswer(std::vector<std::string> addrs, int gai_error = 0) {
    set_resolver_for_tests([addrs, gai_error](const std::string&, std::uint16_t port) {
      ResolveOutcome out;
      out.gai_error = gai_error;
      for (const auto& a : addrs) out.addrs.push_back(address_of(a, port));
      return out;
    });
  }
  ~ResolverAnswer() { set_resolver_for_tests({}); }
};

struct ListenCase {
  std::string name;
  std::string listen_host;
  std::vector<std::string> resolved;  // what the resolver answers for a name
  std::string taken;                  // an address whose port is taken beforehand
  std::string reachable;              // where the tunnel listens
  std::string unreachable;            // where it must not
};

class ListenAddress : public LocalTunnel, public ::testing::WithParamInterface<ListenCase> {};

TEST_P(ListenAddress, OnlyTheFirstAddressThatOpens) {
  const auto& c = GetParam();
  LocalServer dest([](int s) { echo_then_trailer(s, ""); });
  auto port = free_port();
  int blocker = -1;
  if (!c.taken.empty()) {
    auto a = address_of(c.taken, port);
    blocker = ::socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (a.family() == AF_INET6) ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<const sockaddr*>(&a.addr), a.len), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
  }
  Answer a;
  {
    ResolverAnswer answer(c.resolved);
    a = t_.start(tunnel_spec("la", "local", c.listen_host, port, "127.0.0.1", dest.port(), conn_));
  }
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_TRUE(echoes(c.reachable, port));
  int other = connect_tcp(c.unreachable, port);
  EXPECT_LT(other, 0) << "the tunnel listens wider than it should";
  if (other >= 0) ::close(other);
  EXPECT_TRUE(t_.stop("la").ok);
  if (blocker >= 0) ::close(blocker);
}

INSTANTIATE_TEST_SUITE_P(
    LocalTunnel, ListenAddress,
    ::testing::Values(ListenCase{"Ipv6First", "localhost", {"::1", "127.0.0.1"}, "", "::1", "127.0.0.1"},
                      ListenCase{"Ipv4First", "localhost", {"127.0.0.1", "::1"}, "", "127.0.0.1", "::1"},
                      ListenCase{"FirstTaken", "localhost", {"::1", "127.0.0.1"}, "::1", "127.0.0.1", "127.0.0.2"},
                      ListenCase{"EmptyIsLoopbackOnly", "", {}, "", "127.0.0.1", "127.0.0.2"},
                      ListenCase{"Ipv6LiteralOnly", "::1", {}, "", "::1", "127.0.0.1"},
                      ListenCase{"WildcardWhenWritten", "0.0.0.0", {}, "", "127.0.0.2", "::1"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LocalTunnel, ResolutionFailuresNameTheHostAndPort) {
  {
    ResolverAnswer answer({}, EAI_NONAME);
    auto a = t_.start(tunnel_spec("lr", "local", "nowhere.invalid", 4711, "127.0.0.1", 9, conn_));
    EXPECT_EQ(a.error(), std::string("Port nowhere.invalid:4711 cannot be opened: failed to lookup address "
                                     "information: ") + ::gai_strerror(EAI_NONAME));
  }
  {
    ResolverAnswer answer({});
    auto a = t_.start(tunnel_spec("lr", "local", "empty.invalid", 4711, "127.0.0.1", 9, conn_));
    EXPECT_EQ(a.error(), "Port empty.invalid:4711 cannot be opened: could not resolve to any address");
  }
}

}  // namespace
}  // namespace hv
