// tunnel_start and tunnel_stop as commands: the start/stop edge cases, stopped tunnels
// letting their session go, overlapping starts of one id, a stop whose server has gone
// silent, hundreds of connections at once, and a burst of connections beyond the
// process's descriptor limit.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <future>
#include <thread>

#include "support/sanitizer.h"
#include "tunnel/tunnel_harness.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using namespace hv::test;

class TunnelCommands : public ConnectedTunnels {};

struct StartCase {
  std::string name;
  // The second start of the running id "e", given the connection, a free port and a taken one.
  std::function<Json(const std::string& conn, std::uint16_t free, std::uint16_t taken)> spec;
  std::string error;        // empty: started; {taken}: the taken port
  bool first_still_runs;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartEdge : public TunnelCommands, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartEdge, TheRunningTunnelOfTheIdIsStoppedOnlyOnceTheStartGetsThatFar) {
  const auto& c = GetParam();
  LocalServer dest([](int s) { echo_then_trailer(s, ""); });
  LocalServer taken([](int) {});
  auto first = free_port();
  ASSERT_TRUE(t_.start(tunnel_spec("e", "local", "127.0.0.1", first, "127.0.0.1", dest.port(), conn_)).ok);
  auto second = free_port();
  auto a = t_.start(c.spec(conn_, second, taken.port()));
  if (c.error.empty()) {
    EXPECT_TRUE(a.ok) << a.error();
    EXPECT_TRUE(listening(second));
  } else {
    EXPECT_FALSE(a.ok);
    auto want = c.error;
    if (auto at = want.find("{taken}"); at != std::string::npos) want.replace(at, 7, std::to_string(taken.port()));
    EXPECT_EQ(a.error(), want);
  }
  EXPECT_EQ(listening(first), c.first_still_runs);
  EXPECT_TRUE(t_.stop("e").ok);
  EXPECT_FALSE(listening(first));
  EXPECT_FALSE(listening(second));
}

INSTANTIATE_TEST_SUITE_P(
    TunnelCommands, StartEdge,
    ::testing::Values(
        StartCase{"NoConnectionId",
                  [](auto&, auto p, auto) { return tunnel_spec("e", "local", "127.0.0.1", p, "127.0.0.1", 9, std::nullopt); },
                  "No active tunnel host selected", true},
        StartCase{"NullConnectionId",
                  [](auto&, auto p, auto) {
                    auto j = tunnel_spec("e", "local", "127.0.0.1", p, "127.0.0.1", 9, std::nullopt);
                    j["connectionId"] = nullptr;
                    return j;
                  },
                  "No active tunnel host selected", true},
        StartCase{"SevenValues",
                  [](auto&, auto p, auto) { return Json::array({"e", "local", "s", "127.0.0.1", p, "127.0.0.1", 9}); },
                  "No active tunnel host selected", true},
        StartCase{"UnknownConnection",
                  [](auto&, auto p, auto) { return tunnel_spec("e", "local", "127.0.0.1", p, "127.0.0.1", 9, "no-such"); },
                  "Connection no-such not found", true},
        StartCase{"KindIsCaseSensitive",
                  [](auto& conn, auto p, auto) { return tunnel_spec("e", "Local", "127.0.0.1", p, "127.0.0.1", 9, conn); },
                  "Unknown tunnel type: Local", false},
        StartCase{"FailedRestartLeavesTheFirstStopped",
                  [](auto& conn, auto, auto taken) {
                    return tunnel_spec("e", "local", "127.0.0.1", taken, "127.0.0.1", 9, conn);
                  },
                  "Port 127.0.0.1:{taken} cannot be opened: Address already in use (os error 98)", false},
        StartCase{"RestartOnAnotherPort",
                  [](auto& conn, auto p, auto) { return tunnel_spec("e", "dynamic", "127.0.0.1", p, "", 0, conn); }, "",
                  false}),
    [](const auto& info) { return info.param.name; });

TEST_F(TunnelCommands, StopOfAnUnknownIdIsNull) {
  auto a = t_.stop("never-started");
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
}

// Tunnels hold their connection's session only while they run: once every tunnel on a
// connection has been used and stopped and the connection is disconnected, in either
// order, nothing keeps the session's actor.
TEST_F(TunnelCommands, StoppedTunnelsAndADisconnectLeaveNothingHoldingTheSession) {
  LocalServer dest([](int s) { echo_then_trailer(s, ""); });
  // One exchange through a SOCKS5 tunnel on `port` to the destination.
  auto socks_echoes = [&](std::uint16_t port) {
    int s = connect_local(port);
    if (s < 0) return false;
    const std::string request = std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) +
                                static_cast<char>(dest.port() >> 8) + static_cast<char>(dest.port() & 0xFF);
    bool ok = write_all(s, std::string("\x05\x01\x00", 3)) && read_exactly(s, 2) == std::string("\x05\x00", 2) &&
              write_all(s, request) && read_exactly(s, 10).substr(0, 2) == std::string("\x05\x00", 2) &&
              write_all(s, "ping") && read_exactly(s, 4) == "ping";
    ::close(s);
    return ok;
  };
  for (const bool disconnect_first : {false, true}) {
    SCOPED_TRACE(disconnect_first ? "disconnected, then stopped" : "stopped, then disconnected");
    const auto conn = t_.connect(*server_);
    const auto session = session_of(t_.app(), conn);
    const auto local = free_port(), dynamic = free_port(), remote = free_port();
    ASSERT_TRUE(t_.start(tunnel_spec("hold-l", "local", "127.0.0.1", local, "127.0.0.1", dest.port(), conn)).ok);
    ASSERT_TRUE(t_.start(tunnel_spec("hold-d", "dynamic", "127.0.0.1", dynamic, "", 0, conn)).ok);
    ASSERT_TRUE(t_.start(tunnel_spec("hold-r", "remote", "127.0.0.1", remote, "127.0.0.1", dest.port(), conn)).ok);
    EXPECT_TRUE(echoes("127.0.0.1", local));
    EXPECT_TRUE(socks_echoes(dynamic));
    EXPECT_TRUE(echoes("127.0.0.1", remote));
    if (disconnect_first) {
      ASSERT_TRUE(t_.disconnect(conn).ok);
    }
    for (const char* id : {"hold-l", "hold-d", "hold-r"}) EXPECT_TRUE(t_.stop(id).ok) << id;
    if (!disconnect_first) {
      ASSERT_TRUE(t_.disconnect(conn).ok);
    }
    EXPECT_TRUE(released_within(session, 3s)) << "something still holds the session";
  }
}

TEST_F(TunnelCommands, ARemoteRestartCancelsTheFirstForward) {
  LocalServer dest([](int s) { echo_then_trailer(s, "."); });
  auto first = free_port();
  auto second = free_port();
  ASSERT_TRUE(t_.start(tunnel_spec("rr", "remote", "127.0.0.1", first, "127.0.0.1", dest.port(), conn_)).ok);
  ASSERT_TRUE(listening(first));
  ASSERT_TRUE(t_.start(tunnel_spec("rr", "remote", "127.0.0.1", second, "127.0.0.1", dest.port(), conn_)).ok);
  const auto key = forward_key_of(t_.app(), conn_);
  EXPECT_FALSE(lookup_remote_forward(key, first));
  EXPECT_EQ(remote_port_of(t_.app(), "rr"), second);
  bool closed = false;
  for (int i = 0; i < 50 && !closed; ++i, std::this_thread::sleep_for(50ms)) closed = !listening(first);
  EXPECT_TRUE(closed) << "the first forward was not cancelled";
  EXPECT_TRUE(listening(second));
  EXPECT_TRUE(t_.stop("rr").ok);
}

TEST_F(TunnelCommands, OverlappingStartsOfOneIdLeaveOneTunnelThatOneStopEnds) {
  LocalServer dest([](int s) { echo_then_trailer(s, ""); });
  constexpr int kStarts = 8;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < kStarts; ++i) ports.push_back(free_port());
  std::vector<std::future<Answer>> answers;
  for (auto p : ports)
    answers.push_back(std::async(std::launch::async, [&, p] {
      return t_.start(tunnel_spec("same", "local", "127.0.0.1", p, "127.0.0.1", dest.port(), conn_));
    }));
  for (auto& a : answers) EXPECT_TRUE(a.get().ok);
  int open = 0;
  for (auto p : ports) open += listening(p) ? 1 : 0;
  EXPECT_EQ(open, 1) << "a replaced listener kept running";
  EXPECT_TRUE(t_.stop("same").ok);
  for (auto p : ports) EXPECT_FALSE(listening(p)) << p;
}

// Hundreds of connections share one session, so on a loaded machine a single one can wait
// longer than the usual socket bound for its turn; a lost or stalled payload still fails.
constexpr int kCrowdedWaitSeconds = 90;

// Sends a payload of its own through a tunnel and checks what comes back.
bool exchange(std::uint16_t tunnel_port, std::optional<std::uint16_t> socks_dest, unsigned seed) {
  int s = connect_local(tunnel_port);
  if (s < 0) return false;
  bound_waits(s, kCrowdedWaitSeconds);
  if (socks_dest) {
    std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    req += static_cast<char>(*socks_dest >> 8);
    req += static_cast<char>(*socks_dest & 0xFF);
    if (!write_all(s, req) || read_exactly(s, 12).size() != 12) {
      ::close(s);
      return false;
    }
  }
  const std::string payload = pattern(64 * 1024 + seed, seed);
  auto back = send_all_and_read(s, payload);
  return back.eof && back.data == payload + "#" + std::to_string(seed % 7);
}

TEST_F(TunnelCommands, HundredsOfConnectionsAtOnceThroughALocalAndADynamicTunnel) {
  // The trailer tells the connections apart a little more: each sends its seed's length.
  LocalServer dest([](int c) {
    bound_waits(c, kCrowdedWaitSeconds);
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
      got.append(buf, static_cast<std::size_t>(n));
      write_all(c, std::string_view(buf, static_cast<std::size_t>(n)));
    }
    write_all(c, "#" + std::to_string((got.size() - 64 * 1024) % 7));
    ::shutdown(c, SHUT_WR);
  });
  auto local = free_port();
  auto dynamic = free_port();
  ASSERT_TRUE(t_.start(tunnel_spec("many-l", "local", "127.0.0.1", local, "127.0.0.1", dest.port(), conn_)).ok);
  ASSERT_TRUE(t_.start(tunnel_spec("many-d", "dynamic", "127.0.0.1", dynamic, "", 0, conn_)).ok);
  constexpr unsigned kEach = 200;
  std::vector<std::future<bool>> results;
  for (unsigned i = 0; i < kEach; ++i) {
    results.push_back(std::async(std::launch::async, [=] { return exchange(local, std::nullopt, i); }));
    results.push_back(std::async(std::launch::async, [=, &dest] { return exchange(dynamic, dest.port(), kEach + i); }));
  }
  int failed = 0;
  for (auto& r : results) failed += r.get() ? 0 : 1;
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(dest.accepted(), static_cast<int>(2 * kEach));
  EXPECT_TRUE(t_.stop("many-l").ok);
  EXPECT_TRUE(t_.stop("many-d").ok);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

TEST_F(TunnelCommands, ABurstBeyondTheDescriptorLimitLeavesTheTunnelServing) {
  // With no descriptor left, UndefinedBehaviorSanitizer's type check cannot open the pipe it
  // probes memory with and reports false errors inside std::shared_ptr; this case runs in
  // the plain builds.
  if (test::kUnderSanitizer) GTEST_SKIP() << "not run under the sanitizers";
  LocalServer dest([](int c) { echo_then_trailer(c, ""); });
  auto port = free_port();
  ASSERT_TRUE(t_.start(tunnel_spec("burst", "local", "127.0.0.1", port, "127.0.0.1", dest.port(), conn_)).ok);
  // The clients' sockets exist before the limit drops: only the tunnel's accepts (and the
  // destination's) run out.
  constexpr int kClients = 40;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    bound_waits(s);
    clients.push_back(s);
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = open_descriptors() + 4;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int connected = 0;
  for (int s : clients) connected += ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 1 : 0;
  std::this_thread::sleep_for(500ms);  // the accept loop meets EMFILE meanwhile
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(connected, kClients);

  int served = 0;
  for (int s : clients) {
    if (write_all(s, "x") && read_exactly(s, 1) == "x") ++served;
    ::close(s);
  }
  EXPECT_EQ(served, kClients);
  int s = connect_local(port);
  ASSERT_GE(s, 0);
  EXPECT_TRUE(write_all(s, "after") && read_exactly(s, 5) == "after");
  ::close(s);
  EXPECT_TRUE(t_.stop("burst").ok);
}

// A server whose session processes are stopped answers nothing: the stop of a remote
// tunnel on it gives up at its limit, and meanwhile other tunnels start and stop.
TEST(TunnelSilentServer, StopReturnsWithinTheLimitWhileAnotherTunnelStarts) {
  SshdFixture silent;
  SshdFixture other;
  TunnelApp t;
  auto on_silent = t.connect(silent);
  auto on_other = t.connect(other);
  auto port = free_port();
  ASSERT_TRUE(t.start(tunnel_spec("quiet", "remote", "127.0.0.1", port, "127.0.0.1", 9, on_silent)).ok);
  silent.freeze_connections();
  auto began = std::chrono::steady_clock::now();
  auto stopping = std::async(std::launch::async, [&] { return t.stop("quiet"); });
  std::this_thread::sleep_for(300ms);

  auto started_at = std::chrono::steady_clock::now();
  auto local = free_port();
  auto a = t.start(tunnel_spec("busy", "local", "127.0.0.1", local, "127.0.0.1", 9, on_other));
  EXPECT_TRUE(a.ok) << a.error();
  auto remote = free_port();
  auto b = t.start(tunnel_spec("busy-r", "remote", "127.0.0.1", remote, "127.0.0.1", 9, on_other));
  EXPECT_TRUE(b.ok) << b.error();
  EXPECT_TRUE(t.stop("busy-r").ok);
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, 5s) << "other tunnels waited for the silent server";

  ASSERT_EQ(stopping.wait_for(15s), std::future_status::ready) << "the stop did not give up";
  auto stopped = stopping.get();
  auto took = std::chrono::steady_clock::now() - began;
  silent.thaw_connections();
  EXPECT_TRUE(stopped.ok);
  EXPECT_TRUE(stopped.value.is_null());
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 13s);
  EXPECT_EQ(remote_port_of(t.app(), "quiet"), 0);
  EXPECT_TRUE(t.stop("busy").ok);
}

}  // namespace
}  // namespace hv
