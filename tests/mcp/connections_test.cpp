// The endpoint's connections under load and restarts: a start or stop while clients connect,
// the exact count of served connections at their limit, and sockets that never send a
// header, which must not keep a client with the token waiting.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "mcp/mcp_http.h"
#include "mcp_client.h"
#include "mcp_test_support.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using test::kToken;
using test::McpApp;

// Clients that keep sending initialize while the server is started and stopped on one port:
// no interleaving of the two may free a server under a connection it serves.
TEST_F(McpApp, StartsAndStopsWhileClientsConnect) {
  auto port = start_any();
  ASSERT_NE(port, 0);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 12; ++i) {
    clients.emplace_back([&] {
      while (!done) {
        test::RawHttp c(port);
        if (!c.connected() || !c.send(test::post_request(test::kInitialize, kToken))) continue;
        if (c.read(500ms).status == 200) ++answered;
      }
    });
  }
  auto until = std::chrono::steady_clock::now() + 4s;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(stop().ok);
    auto again = start(port);
    ASSERT_TRUE(again.ok) << again.error();
    ++rounds;
  }
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_GT(rounds, 10);
  EXPECT_GT(answered.load(), 0);
  test::RawHttp c(port);
  c.send(test::post_request(test::kInitialize, kToken));
  EXPECT_EQ(c.read().status, 200u);
}

// With every served connection kept alive, one more waits; the end of any one lets it in.
TEST_F(McpApp, TheEndOfAServedConnectionLetsTheNextOneIn) {
  auto port = start_any();
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<test::RawHttp>> kept;
  for (std::size_t i = 0; i < mcp::kMaxConnections; ++i) {
    kept.push_back(std::make_unique<test::RawHttp>(port));
    kept.back()->send(test::post_request(test::kInitialize, kToken));
    ASSERT_EQ(kept.back()->read().status, 200u) << i;
  }
  // Twice: the one let in is served in its turn, so the count is at its limit again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto next = std::make_unique<test::RawHttp>(port);
    ASSERT_TRUE(next->connected());
    next->send(test::post_request(test::kInitialize, kToken));
    EXPECT_FALSE(next->read(300ms).answered);
    kept.erase(kept.begin());
    auto r = next->read(5s);
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.status, 200u);
    kept.push_back(std::move(next));
  }
}

// Sockets that connect and send nothing, reconnecting whenever the server drops them: a
// client with the token is still answered at once.
TEST_F(McpApp, SilentSocketsDoNotKeepAClientWithTheTokenWaiting) {
  auto port = start_any();
  ASSERT_NE(port, 0);
  constexpr int kSilent = 300;
  std::vector<int> silent(kSilent, -1);
  for (auto& fd : silent) fd = test::connect_local(port);
  std::atomic<bool> done{false};
  std::atomic<int> reconnected{0};
  std::thread holder([&] {
    while (!done) {
      std::vector<pollfd> fds;
      for (int fd : silent) fds.push_back(pollfd{fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        ::close(silent[i]);
        silent[i] = test::connect_local(port);
        ++reconnected;
      }
    }
  });
  std::this_thread::sleep_for(200ms);
  std::string sid;
  for (int i = 0; i < 5; ++i) {
    test::RawHttp c(port);
    ASSERT_TRUE(c.connected());
    c.send(test::post_request(test::kInitialize, kToken));
    auto r = c.read(2s);
    ASSERT_TRUE(r.answered) << "request " << i;
    EXPECT_EQ(r.status, 200u);
    sid = r.header("mcp-session-id");
  }
  auto listed = test::post_in_session(port, kToken, sid, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(listed.status, 200u);
  done = true;
  holder.join();
  for (int fd : silent)
    if (fd >= 0) ::close(fd);
  // The silent sockets were dropped to make room.
  EXPECT_GT(reconnected.load(), 0);
}

bool has_ipv6_loopback() {
  int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Binds [::1]:port as another program would (SO_REUSEADDR, IPv6 only) and listens; the
// socket, or -1 with errno.
int hold_ipv6(std::uint16_t port) {
  int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) {
    int e = errno;
    ::close(s);
    errno = e;
    return -1;
  }
  return s;
}

// The loopback port is held on both families: no other program can take [::1] at it, a
// request there is served as on 127.0.0.1, and a start on a port another program holds on
// [::1] fails rather than leave it that program's.
TEST_F(McpApp, TheLoopbackPortIsHeldOnIpv6Too) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  auto port = start_any();
  ASSERT_NE(port, 0);
  EXPECT_EQ(hold_ipv6(port), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  for (std::string address : {"::1", "127.0.0.1"}) {
    test::RawHttp c(port, address);
    ASSERT_TRUE(c.connected()) << address;
    c.send(test::post_request(test::kInitialize, kToken));
    EXPECT_EQ(c.read().status, 200u) << address;
    test::RawHttp bad(port, address);
    bad.send(test::post_request(test::kInitialize, "wrong-token-wrong-token"));
    EXPECT_EQ(bad.read().status, 401u) << address;
  }
  ASSERT_TRUE(stop().ok);
  int held = hold_ipv6(port);
  ASSERT_GE(held, 0) << std::strerror(errno);
  auto refused = start(port);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error(), fmt::format("Cannot listen on [::1]:{}: Address already in use", port));
  EXPECT_EQ(status().value.at("running"), false);
  ::close(held);
}

}  // namespace
}  // namespace hv
