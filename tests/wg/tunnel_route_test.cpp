// Connections through the real tunnel, against wireguard-go: SSH sessions and SFTP listings
// by address and by a name only the tunnel's DNS server knows, a jump host behind the peer,
// the route decision's look-ups (counted by the responder), local forwards into the tunnel,
// and junk datagrams from the peer's endpoint.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/application.h"
#include "fixtures/sshd_fixture.h"
#include "fixtures/wg_peer.h"
#include "lib/encoding.h"
#include "lib/resolver.h"
#include "ssh/ssh_test_support.h"
#include "support/connect_params.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "support/run_task.h"
#include "support/stderr_file.h"
#include "support/tcp_peers.h"
#include "wg/forward.h"
#include "wg/route.h"
#include "wg/wg_state.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using test::read_some;
using test::SshdFixture;
using test::SshdOptions;
using test::WireguardGoPeer;
using test::write_all;

// SetUpTestSuite runs a socat listener on this port of the peer's tunnel address. It sends back
// whatever it receives, so the forward tests can check a round trip.
constexpr std::uint16_t kEchoPort = 7000;
constexpr int kJumpTargetPort = 2222;
// No fixture here listens on this port, although the address is inside the tunnel. A connection is
// therefore routed and then refused by the far end.
constexpr std::uint16_t kClosedPort = 2299;
constexpr const char* kClientVethAddr = "192.168.77.2";  // our side of the link to the peer

using test::StderrFile;

// Builds one IPv4 resolver answer. `text` must be a dotted address, because the result of the
// conversion is not looked at. The port stays zero.
ResolvedAddress v4_address(const std::string& text) {
  ResolvedAddress a;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  ::inet_pton(AF_INET, text.c_str(), &sin.sin_addr);
  std::memcpy(&a.addr, &sin, sizeof sin);
  a.len = sizeof sin;
  return a;
}

// The global WgState is the first application's: each test's own is published instead.
struct FreshGlobalWgState {
  FreshGlobalWgState() { global_wg_state().reset_for_tests(); }
};

// One peer, its two SSH servers and its DNS responder serve the whole suite, while each test gets
// its own application, home directory and recording shell. The DNS log therefore grows from test
// to test, so a test that counts queries must allow for earlier ones or use a name no other test
// asks for.
class WgRoute : public ::testing::Test {
 protected:
  // The peer comes first because every server below runs in its network namespace and most need
  // its tunnel address.
  static void SetUpTestSuite() {
    peer_ = std::make_unique<WireguardGoPeer>();
    const auto addr = peer_->peer_tunnel_addr();
    dns_log_ = new test::TempDir("hv-wg-dns");
    peer_->spawn_in_peer({"/usr/bin/python3", HALVARAN_FIXTURES_DIR "/wg_dns_responder.py", addr, "--log",
                          (dns_log_->path() / "queries").string(), "box.tun=" + addr, "split.tun=10.99.0.1," + addr},
                         "dns.log");
    peer_->spawn_in_peer({"socat", fmt::format("TCP-LISTEN:{},bind={},fork,reuseaddr", kEchoPort, addr), "PIPE"},
                         "echo.log");
    SshdOptions o;
    o.netns = &peer_->peer_ns();
    o.address = addr;
    sshd_ = std::make_unique<SshdFixture>(o);
    SshdOptions t;
    t.netns = &peer_->peer_ns();
    // Loopback of the peer's namespace, not ours, so this server can be reached only from inside
    // that namespace. The jump host test depends on that.
    t.address = "127.0.0.1";
    t.port = kJumpTargetPort;
    jump_target_ = std::make_unique<SshdFixture>(t);
    // Spawning does not wait for a listener, so both ports are polled up to 100 times, 50 ms
    // apart. The space after the port in each pattern ends the number: ':53 ' does not match a
    // listener on 5353.
    for (int i = 0; i < 100; ++i) {
      auto e = test::run_process(peer_->peer_ns().exec({"sh", "-c", fmt::format("ss -ltn | grep -q ':{} '", kEchoPort)}));
      auto d = test::run_process(peer_->peer_ns().exec({"sh", "-c", "ss -lun | grep -q ':53 '"}));
      if (e.ok() && d.ok()) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  // Takes things down in reverse: the servers go before the peer whose namespace they run in, and
  // the log directory goes last because the responder writes to it.
  static void TearDownTestSuite() {
    jump_target_.reset();
    sshd_.reset();
    peer_.reset();
    delete dns_log_;
    dns_log_ = nullptr;
  }
  void SetUp() override { app_.set_handle(shell_); }
  void TearDown() override {
    // The tests' resolvers capture local variables of the test body by reference. Those are gone
    // by now, so the replacement has to be removed before anything else can look up a name.
    set_resolver_for_tests({});
    // Results are ignored because a test may already have ended some of these connections itself,
    // as shell_and_listing does.
    for (const auto& id : opened_) test::invoke(app_, "ssh_disconnect", {{"connectionId", id}});
    test::invoke(app_, "wg_disconnect");
  }

  static std::string addr() { return peer_->peer_tunnel_addr(); }
  static Ipv4 ip() { return *parse_ipv4(addr()); }

  Json config() const {
    return Json{{"privateKey", peer_->client_private_key()},
                {"peerPublicKey", peer_->peer_public_key()},
                {"presharedKey", nullptr},
                {"endpoint", peer_->endpoint()},
                {"address", peer_->client_tunnel_addr()},
                {"allowedIps", Json::array({addr() + "/24"})},
                {"persistentKeepalive", nullptr},
                {"mtu", nullptr},
                {"dns", Json::array({addr()})}};
  }
  void tunnel_up() {
    auto c = test::invoke(app_, "wg_connect", {{"id", "t1"}, {"name", "Office"}, {"config", config()}});
    ASSERT_TRUE(c.ok) << c.error();
  }
  // Polls for about 10 s until the status carries a handshake age. Returns false on running out of
  // time, so the caller must assert the result.
  bool wait_for_handshake() {
    for (int i = 0; i < 100; ++i) {
      auto s = test::invoke(app_, "wg_status");
      if (s.ok && s.value.is_object() && !s.value["lastHandshakeSecs"].is_null()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The questions the tunnel's DNS server has seen for `name`.
  static int queries_for(const std::string& name) {
    // Compares whole lines, letter case included, so "Box.tun" and "box.tun" are counted apart.
    // The count covers every query since the suite started.
    std::istringstream in(test::slurp(dns_log_->path() / "queries"));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == name;
    return n;
  }

  // Runs the route decision to its end. An empty result means the connection would be made
  // directly.
  std::optional<TunnelTarget> route(const std::string& host, std::uint16_t port = 22) {
    return test::run_task(tunnel_route(host, port));
  }

  test::Answer connect_answer(Json params) {
    auto a = test::invoke(app_, "ssh_connect", {{"params", params}});
    // Remembered so that TearDown ends the session even when the test stops early at a failed
    // assertion.
    if (a.ok) opened_.push_back(a.value.at("connectionId").get<std::string>());
    return a;
  }
  using Events = std::vector<test::RecordingShell::Event>;
  // The terminal output of a connection, in order.
  static std::string output_in(const Events& events, const std::string& id) {
    // Chunks are ordered by their sequence number rather than by their place in the event list:
    // (2, "42") recorded before (1, "tun-") still gives "tun-42". Joining them also lets a search
    // find text that was split between two events.
    std::vector<std::pair<std::uint64_t, std::string>> chunks;
    for (const auto& e : events)
      if (e.name == "ssh://data" && e.payload.at("connectionId") == id) {
        auto bytes = base64_decode(e.payload.at("data").get<std::string>());
        chunks.emplace_back(e.payload.at("seq").get<std::uint64_t>(), std::string(bytes->begin(), bytes->end()));
      }
    std::sort(chunks.begin(), chunks.end());
    std::string all;
    for (const auto& c : chunks) all += c.second;
    return all;
  }
  std::string output(const std::string& id) const { return output_in(shell_->events(), id); }
  bool wait_output(const std::string& id, const std::string& needle) {
    return shell_->wait_events(
        [&](const Events& events) { return output_in(events, id).find(needle) != std::string::npos; }, 20s);
  }
  bool wait_closed(const std::string& id) {
    return shell_->wait_events(
        [&](const Events& events) {
          for (const auto& e : events)
            if (e.name == "ssh://closed" && e.payload.at("connectionId") == id) return true;
          return false;
        },
        20s);
  }
  // A shell round trip and a listing of "/" on a new connection to `host`.
  void shell_and_listing(const std::string& host) {
    SCOPED_TRACE(host);
    auto p = test::key_login_params(*sshd_);
    // Only the host is replaced. The same server and key are used whether it is reached by address
    // or by name.
    p["host"] = host;
    auto a = connect_answer(p);
    ASSERT_TRUE(a.ok) << a.error() << "\n" << sshd_->log();
    EXPECT_EQ(a.value.at("viaTunnel"), true);
    auto id = a.value.at("connectionId").get<std::string>();
    // The terminal may echo the typed command, so the command holds the sum and not its result.
    // "tun-42" can appear only once the remote shell has worked out 6*7.
    ASSERT_TRUE(test::invoke(app_, "ssh_write", {{"connectionId", id}, {"data", "echo tun-$((6*7))\n"}}).ok);
    EXPECT_TRUE(wait_output(id, "tun-42")) << output(id);
    auto listed = test::invoke(app_, "sftp_list", {{"connectionId", id}, {"path", "/"}});
    ASSERT_TRUE(listed.ok) << listed.error();
    bool saw_etc = false;
    for (const auto& e : listed.value) saw_etc |= e["name"] == "etc";
    EXPECT_TRUE(saw_etc) << listed.value.dump();
    // While it lives, the tunnel's status lists its connection.
    auto status = test::invoke(app_, "wg_status").value;
    // The status shows the address the connection was routed to, not the host that was asked for,
    // so the expected text is the same for box.tun.
    auto want = fmt::format("{}:22", addr());
    bool listed_conn = false;
    for (const auto& c : status["connections"]) listed_conn |= c == want;
    EXPECT_TRUE(listed_conn) << status.dump();
    EXPECT_TRUE(test::invoke(app_, "ssh_disconnect", {{"connectionId", id}}).ok);
  }

  static inline std::unique_ptr<WireguardGoPeer> peer_;
  static inline std::unique_ptr<SshdFixture> sshd_;
  static inline std::unique_ptr<SshdFixture> jump_target_;
  static inline test::TempDir* dns_log_ = nullptr;

  test::TempHome home_{"wg-route"};  // host keys learned on first contact land here
  std::shared_ptr<test::RecordingShell> shell_ = std::make_shared<test::RecordingShell>();
  // Members are constructed in the order they are declared, so the global state has already been
  // reset when `app_` is constructed. Keep this line above it.
  FreshGlobalWgState fresh_;
  Application app_;
  std::vector<std::string> opened_;
};

// --- SSH through the tunnel ------------------------------------------------------------

TEST_F(WgRoute, ShellAndListingByAddressAndByTunnelName) {
  // An ASSERT inside tunnel_up only returns from that helper. The macro makes its failure end the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(tunnel_up());
  shell_and_listing(addr());
  shell_and_listing("box.tun");
  // An absolute count over the suite's shared log: it holds as long as no earlier test in the
  // suite asks for box.tun.
  EXPECT_EQ(queries_for("box.tun"), 1);
}

TEST_F(WgRoute, JumpHostBehindThePeer) {
  ASSERT_NO_FATAL_FAILURE(tunnel_up());
  auto p = test::key_login_params(*jump_target_);
  p["jumpHosts"] = Json::array({Json{{"host", addr()},
                                     {"port", 22},
                                     {"username", sshd_->user()},
                                     {"privateKeyPath", sshd_->private_key_path().string()}}});
  p["privateKeyPath"] = jump_target_->private_key_path().string();
  auto a = connect_answer(p);
  ASSERT_TRUE(a.ok) << a.error() << "\n" << sshd_->log();
  // The final target is a loopback address outside the tunnel's range, yet the session counts as
  // tunnelled because its first hop goes through the peer.
  EXPECT_EQ(a.value.at("viaTunnel"), true);
  auto id = a.value.at("connectionId").get<std::string>();
  ASSERT_TRUE(test::invoke(app_, "ssh_write", {{"connectionId", id}, {"data", "echo far-$((9*9)) $SSH_CONNECTION\n"}}).ok);
  EXPECT_TRUE(wait_output(id, "far-81")) << output(id);
  // The hop behind the tunnel carried the leg to a server only it can reach.
  EXPECT_NE(sshd_->log().find(fmt::format("target 127.0.0.1 port {}", kJumpTargetPort)), std::string::npos)
      << sshd_->log();
}

TEST_F(WgRoute, HostOutsideAllowedIpsConnectsDirectly) {
  ASSERT_NO_FATAL_FAILURE(tunnel_up());
  SshdFixture local;  // in our own namespace, on 127.0.0.1
  auto a = connect_answer(test::key_login_params(local));
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value.at("viaTunnel"), false);
  EXPECT_EQ(test::invoke(app_, "wg_status").value["openConnections"], 0);
}

TEST_F(WgRoute, DisconnectingTheTunnelEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(tunnel_up());
  auto a = connect_answer(test::key_login_params(*sshd_));
  ASSERT_TRUE(a.ok) << a.error();
  auto id = a.value.at("connectionId").get<std::string>();
  ASSERT_TRUE(test::invoke(app_, "ssh_write", {{"connectionId", id}, {"data", "echo up-$((1+1))\n"}}).ok);
  // Shows that the session works before the tunnel stops, so the close seen afterwards cannot come
  // from a login that never finished.
  ASSERT_TRUE(wait_output(id, "up-2"));
  EXPECT_TRUE(test::invoke(app_, "wg_disconnect").ok);
  EXPECT_TRUE(wait_closed(id));
}

TEST_F(WgRoute, UnreachablePortBehindThePeerFailsWithoutFallBack) {
  ASSERT_NO_FATAL_FAILURE(tunnel_up());
  auto a = connect_answer(test::key_login_params(*sshd_, kClosedPort));
  ASSERT_FALSE(a.ok);
  // The wording belongs to the tunnel path. A direct attempt after the refusal would have ended in
  // some other error, or in a connection.
  EXPECT_EQ(a.error(), "The far end refused the connection through the tunnel.");
}

// --- The route decision on the real tunnel ---------------------------------------------

TEST_F(WgRoute, AnAddressInsideIsRoutedWithoutLookUp) {
  ASSERT_NO_FATAL_FAILURE(tunnel_up());
  std::atomic<int> system{0};
  // Counts system look-ups but still answers them for real, so an unexpected one shows up in the
  // counter and not as a changed result.
  set_resolver_for_tests([&](const std::string& h, std::uint16_t p) {
    ++system;
    return resolve_host_system(h, p);
  });
  auto before = queries_for(addr());
  auto t = route(addr(), 2200);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->address, ip());
  EXPECT_EQ(t->port, 2200);
  // The target carries the state it was decided on, and open_tunnel_stream is later given that
  // same state.
  EXPECT_EQ(t->state, global_wg_state().get());
  EXPECT_EQ(queries_for(addr()), before);
  EXPECT_EQ(system.load(), 0);
  EXPECT_FALSE(route("10.99.0.1"));
}

TEST_F(WgRoute, OfTwoAnswersTheSecondInsideIsUsed) {
  ASSERT_NO_FATAL_FAILURE(tunnel_up());
  auto t = route("split.tun");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->address, ip());
}

TEST_F(WgRoute, NameUnknownToTheTunnelGoesToTheSystemResolver) {
  ASSERT_NO_FATAL_FAILURE(tunnel_up());
  std::vector<std::string> asked;
  std::mutex mu;
  const auto peer_addr = addr();
  // The system resolver answers with an address inside the tunnel, which shows that its answers
  // are checked against the allowed addresses too. The lock is there because the resolver may run
  // on another thread.
  set_resolver_for_tests([&, peer_addr](const std::string& h, std::uint16_t) {
    std::lock_guard lk(mu);
    asked.push_back(h);
    return ResolveOutcome{0, 0, {v4_address(peer_addr)}};
  });
  auto t = route("sys.only");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->address, ip());
  EXPECT_EQ(queries_for("sys.only"), 1);
  std::lock_guard lk(mu);
  EXPECT_EQ(asked, std::vector<std::string>{"sys.only"});
}

TEST_F(WgRoute, SecondDecisionUsesTheCacheUntilItIsCleared) {
  ASSERT_NO_FATAL_FAILURE(tunnel_up());
  auto before = queries_for("box.tun");
  ASSERT_TRUE(route("box.tun"));
  ASSERT_TRUE(route("box.tun"));
  EXPECT_EQ(queries_for("box.tun"), before + 1);
  // Letter case makes another entry.
  ASSERT_TRUE(route("Box.tun"));
  // The sum holds whether the log keeps the letter case of a question or lowers it.
  EXPECT_EQ(queries_for("Box.tun") + queries_for("box.tun"), before + 2);
  EXPECT_TRUE(test::invoke(app_, "wg_clear_dns_cache").ok);
  ASSERT_TRUE(route("box.tun"));
  // If the log keeps case, box.tun was asked before the first and after the clearing, which gives
  // before + 2. If it lowers case, the "Box.tun" question is counted here too, which gives before
  // + 3; the comparison adds that 1 when no "Box.tun" line exists.
  EXPECT_EQ(queries_for("box.tun"), before + 2 + (queries_for("Box.tun") == 0));
}

TEST_F(WgRoute, SilentTunnelResolverHandsTheNameToTheSystemResolver) {
  ASSERT_NO_FATAL_FAILURE(tunnel_up());
  std::atomic<int> system{0};
  set_resolver_for_tests([&](const std::string& h, std::uint16_t) {
    ++system;
    // The name fails here as well, so neither resolver gives an address and the decision must be
    // to connect directly.
    return h == "silent.test" ? ResolveOutcome{EAI_NONAME, 0, {}} : resolve_host_system(h, 22);
  });
  auto started = DnsCache::Clock::now();
  EXPECT_FALSE(route("silent.test"));
  auto ended = DnsCache::Clock::now();
  // The decision must have waited out the tunnel's resolver before turning to the system. The 100
  // ms allow for timer inaccuracy.
  EXPECT_GE(ended - started, kTunnelLookupWait - 100ms);
  EXPECT_EQ(system.load(), 1);
  // The task may have sent its question more than once; it was asked once.
  const int questions = queries_for("silent.test");
  EXPECT_GE(questions, 1);

  // The empty answer lives 30 s on the cache's clock.
  auto entry = [&](DnsCache::Clock::time_point at) {
    // The coroutine takes the state and the time as parameters, which are kept in its frame.
    // Captures would live in the lambda object and be lost if that went first.
    return test::run_task([](WgState& wg, DnsCache::Clock::time_point at) -> Task<std::optional<std::vector<Ipv4>>> {
      auto c = co_await wg.dns_cache.read();
      co_return c->lookup("silent.test", at);
    }(app_.state<WgState>(), at));
  };
  // The look-up time is passed in, so nothing has to sleep. The entry was stored no later than
  // `ended`, so it must be gone at `ended` + 30 s. It is still live at + 29 s provided it was
  // stored within the last second before the decision returned.
  auto live = entry(ended + 29s);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->empty());
  EXPECT_FALSE(entry(ended + 30s));

  // Meanwhile the system resolver decides and the tunnel is not asked again.
  auto again_started = DnsCache::Clock::now();
  EXPECT_FALSE(route("silent.test"));
  EXPECT_LT(DnsCache::Clock::now() - again_started, kTunnelLookupWait);
  EXPECT_EQ(system.load(), 2);
  EXPECT_EQ(queries_for("silent.test"), questions);
}

TEST_F(WgRoute, TunnelStoppedBetweenDecisionAndStream) {
  ASSERT_NO_FATAL_FAILURE(tunnel_up());
  auto t = route(addr(), kEchoPort);
  ASSERT_TRUE(t);
  EXPECT_TRUE(test::invoke(app_, "wg_disconnect").ok);
  // The target is now out of date. Opening it must report an error, not wait for a tunnel or
  // connect some other way.
  auto s = test::run_task(open_tunnel_stream(*t->state, t->address, t->port));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "No WireGuard tunnel is up.");
  // And with no tunnel the name is not resolved at all: direct.
  std::atomic<int> system{0};
  set_resolver_for_tests([&](const std::string& h, std::uint16_t p) {
    ++system;
    return resolve_host_system(h, p);
  });
  EXPECT_FALSE(route("box.tun"));
  EXPECT_EQ(system.load(), 0);
}

// --- Local forwards into the tunnel ----------------------------------------------------

class WgForward : public WgRoute {
 protected:
  // Built by hand without a route decision, so a forward can also be started while no tunnel is
  // up.
  TunnelTarget echo_target() { return TunnelTarget{global_wg_state().get(), ip(), kEchoPort}; }
  // A probe that succeeds is itself a connection the forward accepts, so it is closed straight
  // away.
  static bool refused(std::uint16_t port) {
    int s = test::connect_local(port);
    if (s < 0) return true;
    ::close(s);
    return false;
  }
};

TEST_F(WgForward, TwoConnectionsAreCopiedIndependently) {
  ASSERT_NO_FATAL_FAILURE(tunnel_up());
  auto f = start_tunnel_forward(echo_target());
  ASSERT_TRUE(f) << f.error().display();
  ASSERT_NE(f->port, 0);
  int a = test::connect_local(f->port);
  int b = test::connect_local(f->port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Two streams through the tunnel at once.
  ASSERT_TRUE(write_all(a, "alpha-"));
  ASSERT_TRUE(write_all(b, "bravo-"));
  EXPECT_EQ(read_some(a, 6), "alpha-");
  EXPECT_EQ(read_some(b, 6), "bravo-");
  auto status = test::invoke(app_, "wg_status").value;
  // Both echoes have come back by now, so both streams are certainly open when the status is read.
  EXPECT_EQ(status["openConnections"], 2) << status.dump();
  // More than one copy buffer each way.
  auto big = test::pattern(100000, 7);
  // Writing happens on its own thread because the echo returns data while it is still being sent.
  // A single thread that wrote everything before reading could fill the buffers in both directions
  // and stall.
  std::thread writer([&] { EXPECT_TRUE(write_all(a, big)); });
  ASSERT_TRUE(write_all(b, "second"));
  EXPECT_EQ(read_some(b, 6), "second");
  EXPECT_TRUE(read_some(a, big.size(), 20s) == big);
  writer.join();
  ::close(a);
  ::close(b);
}

TEST_F(WgForward, DroppedStopSignalEndsListeningButNotTheCopy) {
  ASSERT_NO_FATAL_FAILURE(tunnel_up());
  auto f = start_tunnel_forward(echo_target());
  ASSERT_TRUE(f) << f.error().display();
  const auto port = f->port;
  int a = test::connect_local(port);
  ASSERT_GE(a, 0);
  ASSERT_TRUE(write_all(a, "before"));
  EXPECT_EQ(read_some(a, 6), "before");
  { auto dropped = std::move(f->stop); }
  // The block above destroyed the stop signal without firing it. The listener need not close at
  // that instant, so the port is probed up to 100 times, 20 ms apart.
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = refused(port);
    if (!closed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closed) << "the forward still accepts";
  // This connection was accepted before the stop, so its copy must go on in both directions after
  // the listener has gone.
  ASSERT_TRUE(write_all(a, "after"));
  EXPECT_EQ(read_some(a, 5), "after");
  ::close(a);
}

TEST_F(WgForward, FiredStopSignalEndsListening) {
  ASSERT_NO_FATAL_FAILURE(tunnel_up());
  auto f = start_tunnel_forward(echo_target());
  ASSERT_TRUE(f) << f.error().display();
  // The forward object stays alive here, so it is the firing alone, not destruction, that ends the
  // listening.
  f->stop.fire();
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = refused(f->port);
    if (!closed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closed);
}

TEST_F(WgForward, ClientHalfCloseIsPassedOn) {
  ASSERT_NO_FATAL_FAILURE(tunnel_up());
  auto f = start_tunnel_forward(echo_target());
  ASSERT_TRUE(f) << f.error().display();
  int a = test::connect_local(f->port);
  ASSERT_GE(a, 0);
  auto data = test::pattern(50000, 3);
  // The echo server sees the end of its input only if the half-close travels through the tunnel.
  // The data on its way back must still arrive after our sending side is shut.
  ASSERT_TRUE(write_all(a, data));
  ::shutdown(a, SHUT_WR);
  // Everything comes back, then the echo's own end.
  auto back = test::read_to_end(a);
  EXPECT_TRUE(back.data == data) << back.data.size();
  EXPECT_TRUE(back.eof);
  ::close(a);
}

TEST_F(WgForward, ConnectionWithoutTunnelIsClosedAndReported) {
  StderrFile err;
  auto f = start_tunnel_forward(echo_target());
  ASSERT_TRUE(f) << f.error().display();
  int a = test::connect_local(f->port);
  ASSERT_GE(a, 0);
  // The local connection succeeds because the forward listens whether or not a tunnel is up. The
  // failure shows only as an end of stream with no bytes.
  EXPECT_EQ(read_some(a, 1, 10s), "");
  ::close(a);
  auto want = fmt::format("wg: the forwarded connection to {}:{} failed: No WireGuard tunnel is up.\n", addr(), kEchoPort);
  EXPECT_TRUE(err.wait_for(want)) << err.text();

  // A tunnel started later carries the forward's next connection.
  ASSERT_NO_FATAL_FAILURE(tunnel_up());
  int b = test::connect_local(f->port);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(write_all(b, "later"));
  EXPECT_EQ(read_some(b, 5), "later");
  ::close(b);
}

// --- Junk from the peer's endpoint ----------------------------------------------------

TEST_F(WgRoute, JunkDatagramsFromThePeerAreCountedOnStandardError) {
  StderrFile err;
  ASSERT_NO_FATAL_FAILURE(tunnel_up());
  ASSERT_TRUE(wait_for_handshake());
  // Our socket's port, as the peer's side sees it.
  auto ss = test::run_process({"ss", "-Hun", "dst", peer_->endpoint()});
  ASSERT_TRUE(ss.ok()) << ss.describe();
  // "[State] Recv-Q Send-Q Local Peer": the local address stands before the peer's.
  std::istringstream in(ss.out);
  std::string local, word;
  // Searches from the peer's address backwards because the State column may be missing, which
  // would shift a position counted from the start of the line.
  for (std::string last; in >> word; last = word)
    if (word == peer_->endpoint()) local = last;
  auto colon = local.rfind(':');
  ASSERT_NE(colon, std::string::npos) << ss.out;
  const std::string our_port = local.substr(colon + 1);
  // From the endpoint's own address and port, which only a raw socket can claim there.
  const std::string script = fmt::format(
      "import socket, struct\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)\n"
      "for p in (b'\\x04', b'\\x04\\0\\0\\0' + struct.pack('<I', 0x12345678) + bytes(24)):\n"
      "    s.sendto(struct.pack('>HHHH', {}, {}, 8 + len(p), 0) + p, ('{}', 0))\n",
      peer_->port(), our_port, kClientVethAddr);
  // The script writes the UDP header itself: ports, length and a zero checksum, which IPv4 takes
  // as "not computed". The payloads are 1 byte and 4 + 4 + 24 = 32 bytes, so the length fields are
  // 9 and 40.
  auto sent = test::run_process(peer_->peer_ns().exec({"/usr/bin/python3", "-c", script}));
  ASSERT_TRUE(sent.ok()) << sent.describe();
  EXPECT_TRUE(err.wait_for("datagram(s) dropped as undecryptable")) << err.text();
  auto text = err.text();
  // One byte is too short to hold the session number, which the longer datagram carries in its
  // bytes 4 to 7.
  EXPECT_NE(text.find(", type 4, 1 bytes, addressed to session none — unreadable\n"), std::string::npos) << text;
  // 305419896 is 0x12345678, the number the script packs in little-endian order.
  EXPECT_NE(text.find(", type 4, 32 bytes, addressed to session 305419896 — NOT ours (we issue "), std::string::npos)
      << text;
  // Both datagrams must fall into a single report, as the count and the total are each matched as
  // 2.
  EXPECT_NE(text.find("wg: 2 datagram(s) dropped as undecryptable (2 in total: "), std::string::npos) << text;
}

}  // namespace
}  // namespace hv
