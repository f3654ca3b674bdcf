// The tunnel end to end: wg_connect, wg_status and wg_disconnect through the dispatcher, and
// TCP streams through our netstack into wireguard-go's namespace, where socat serves.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "support/sanitizer.h"
#include "support/tcp_peers.h"
#include "app/application.h"
#include "fixtures/wg_peer.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "support/run_task.h"
#include "wg/netstack.h"
#include "wg/route.h"
#include "wg/wg_state.h"
#include "wg/wg_tunnel.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using test::read_some;
using test::WireguardGoPeer;
using test::write_all;

constexpr int kEchoPort = 7000;
constexpr int kSinkPort = 7001;

// Commands reach the application through the dispatcher, while streams are opened with
// open_tunnel_stream on the same WgState, so both act on the one tunnel that connect() started.
// Each test has its own application and peer.
class WgTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.set_handle(shell_);
    peer_ = std::make_unique<WireguardGoPeer>();
    auto bind = peer_->peer_tunnel_addr();
    peer_->spawn_in_peer({"/usr/bin/python3", HALVARAN_FIXTURES_DIR "/tcp_echo.py", bind, std::to_string(kEchoPort)},
                         "echo.log");
    peer_->spawn_in_peer(
        {"socat", "-u", fmt::format("TCP-LISTEN:{},bind={},fork,reuseaddr", kSinkPort, bind), "OPEN:/dev/null"},
        "sink.log");
    // The servers are started as separate processes, so the test polls until both ports are listed
    // as listening in the peer's namespace. The pauses add up to 5 seconds (100 times 50 ms);
    // after that the setup goes on without a failure of its own, and a missing server shows up in
    // the test's first open.
    for (int i = 0; i < 100; ++i) {
      auto r = test::run_process(peer_->peer_ns().exec({"sh", "-c", fmt::format("ss -ltn | grep -q ':{} '", kSinkPort)}));
      auto e = test::run_process(peer_->peer_ns().exec({"sh", "-c", fmt::format("ss -ltn | grep -q ':{} '", kEchoPort)}));
      if (r.ok() && e.ok()) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  // Runs after a failed ASSERT too, and before the members are destroyed, so the tunnel is stopped
  // while peer_ still exists. Tests that have already disconnected get here a second time; the
  // answer is ignored.
  void TearDown() override { test::invoke(app_, "wg_disconnect"); }

  // The record for the fixture's own peer; an empty endpoint stands for the peer's real one. Tests
  // of bad or different settings start from this and overwrite single members, so everything else
  // stays acceptable.
  Json config(const std::string& endpoint = "") const {
    return Json{{"privateKey", peer_->client_private_key()},
                {"peerPublicKey", peer_->peer_public_key()},
                {"presharedKey", nullptr},
                {"endpoint", endpoint.empty() ? peer_->endpoint() : endpoint},
                {"address", peer_->client_tunnel_addr()},
                {"allowedIps", Json::array({peer_->peer_tunnel_addr() + "/24"})},
                {"persistentKeepalive", nullptr},
                {"mtu", nullptr},
                {"dns", Json::array()}};
  }
  // The id and name are fixed, and the tests compare wg_status with them. A test that needs to
  // tell two tunnels apart has to invoke wg_connect itself.
  test::Answer connect(const Json& cfg) {
    return test::invoke(app_, "wg_connect", {{"id", "t1"}, {"name", "Office"}, {"config", cfg}});
  }
  // Waits until wg_status shows a handshake.
  OrderedJson wait_for_handshake() {
    // Pauses for up to 10 seconds in all (100 times 100 ms). The object check comes before the
    // member is read because wg_status answers null when there is no tunnel. Running out of tries
    // gives null, so callers test is_object() first.
    for (int i = 0; i < 100; ++i) {
      auto s = test::invoke(app_, "wg_status");
      if (s.ok && s.value.is_object() && !s.value["lastHandshakeSecs"].is_null()) return s.value;
      std::this_thread::sleep_for(100ms);
    }
    return nullptr;
  }
  Ipv4 target() const { return *parse_ipv4(peer_->peer_tunnel_addr()); }
  // Goes past the dispatcher. The result owns the descriptor, which the tests use with plain
  // socket calls and which closes when the result goes out of scope.
  AppResult<UniqueFd> open(std::uint16_t port) {
    return test::run_task(open_tunnel_stream(app_.state<WgState>(), target(), port));
  }

  std::shared_ptr<test::RecordingShell> shell_ = std::make_shared<test::RecordingShell>();
  Application app_;
  std::unique_ptr<WireguardGoPeer> peer_;
};

TEST_F(WgTunnelTest, ConnectReportsStatusAndDisconnects) {
  EXPECT_TRUE(test::invoke(app_, "wg_status").value.is_null());
  auto c = connect(config());
  ASSERT_TRUE(c.ok) << c.value.dump();
  EXPECT_TRUE(c.value.is_null());
  // A successful wg_connect does not mean that a handshake has taken place, so the status is
  // polled before the counters are checked. No stream has been opened yet: the bytes expected both
  // ways come from the tunnel's own messages.
  auto status = wait_for_handshake();
  ASSERT_TRUE(status.is_object()) << "no handshake with wireguard-go";
  EXPECT_EQ(status["id"], "t1");
  EXPECT_EQ(status["name"], "Office");
  EXPECT_EQ(status["endpoint"], peer_->endpoint());
  EXPECT_GT(status["txBytes"].get<std::uint64_t>(), 0u);
  EXPECT_GT(status["rxBytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(status["openConnections"], 0);
  // OrderedJson keeps insertion order, so this comparison fixes the order of the members as well
  // as their names.
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "endpoint", "lastHandshakeSecs", "txBytes", "rxBytes",
                                            "openConnections", "connections", "allowedIps"}));
  auto seen = peer_->show("latest-handshakes");
  EXPECT_NE(seen.find(peer_->client_public_key()), std::string::npos);

  EXPECT_TRUE(test::invoke(app_, "wg_disconnect").ok);
  EXPECT_TRUE(test::invoke(app_, "wg_status").value.is_null());
}

TEST_F(WgTunnelTest, DataBothWaysThroughTheTunnel) {
  ASSERT_TRUE(connect(config()).ok);
  // There is no wait for a handshake here: the open follows wg_connect at once and has to succeed
  // all the same.
  auto stream = open(kEchoPort);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  auto status = test::invoke(app_, "wg_status").value;
  EXPECT_EQ(status["openConnections"], 1);
  EXPECT_EQ(status["connections"], OrderedJson::array({fmt::format("{}:{}", peer_->peer_tunnel_addr(), kEchoPort)}));

  // Smaller in the sanitizer build, where the tunnel moves data far more slowly.
  const std::string data = test::pattern(test::kUnderSanitizer ? 256 * 1024 + 17 : 3 * 1024 * 1024 + 17, 131);
  auto back = test::echo_round_trip(stream->get(), data, 60s);
  // The length is checked on its own so that a short echo shows its size. The contents are
  // compared inside EXPECT_TRUE, which keeps megabytes of data out of the failure message.
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "the echo differs";

  // The caller's half-close reaches the far end, whose close ends our reading.
  ::shutdown(stream->get(), SHUT_WR);
  EXPECT_EQ(read_some(stream->get(), 1, 10s), "");
}

TEST_F(WgTunnelTest, ASecondConnectReplacesTheRunningTunnel) {
  ASSERT_TRUE(connect(config()).ok);
  auto old_stream = open(kEchoPort);
  ASSERT_TRUE(old_stream.has_value()) << old_stream.error().message();
  // Shows that the old stream works first, so that its end further down can be put down to the
  // replacement.
  ASSERT_TRUE(write_all(old_stream->get(), "ping"));
  EXPECT_EQ(read_some(old_stream->get(), 4), "ping");

  // A second peer with its own subnet: the new tunnel is the only way to reach it.
  WireguardGoPeer other;
  other.spawn_in_peer(
      {"/usr/bin/python3", HALVARAN_FIXTURES_DIR "/tcp_echo.py", other.peer_tunnel_addr(), std::to_string(kEchoPort)},
      "echo.log");
  for (int i = 0; i < 100; ++i) {
    auto r = test::run_process(other.peer_ns().exec(
        {"sh", "-c", fmt::format("ss -ltn | grep -q '{}:{} '", other.peer_tunnel_addr(), kEchoPort)}));
    if (r.ok()) break;
    std::this_thread::sleep_for(50ms);
  }
  // Starts from the first peer's record and replaces each member that belongs to a particular
  // peer; a key or address left over from the first would keep the new tunnel from working.
  Json cfg = config();
  cfg["privateKey"] = other.client_private_key();
  cfg["peerPublicKey"] = other.peer_public_key();
  cfg["endpoint"] = other.endpoint();
  cfg["address"] = other.client_tunnel_addr();
  cfg["allowedIps"] = Json::array({other.peer_tunnel_addr() + "/24"});
  auto c = test::invoke(app_, "wg_connect", {{"id", "t2"}, {"name", "Lab"}, {"config", cfg}});
  ASSERT_TRUE(c.ok) << c.value.dump();

  // The old tunnel was stopped: its stream has ended.
  EXPECT_EQ(read_some(old_stream->get(), 1, 5s), "") << "the replaced tunnel's stream is still open";
  auto status = test::invoke(app_, "wg_status").value;
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["id"], "t2");
  EXPECT_EQ(status["name"], "Lab");
  EXPECT_EQ(status["endpoint"], other.endpoint());
  // The count belongs to the new tunnel: the old stream's descriptor is still held by the test but
  // must not be counted.
  EXPECT_EQ(status["openConnections"], 0);

  // The new one serves.
  auto stream = test::run_task(open_tunnel_stream(app_.state<WgState>(), *parse_ipv4(other.peer_tunnel_addr()), kEchoPort));
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  ASSERT_TRUE(write_all(stream->get(), "pong"));
  EXPECT_EQ(read_some(stream->get(), 4), "pong");
  auto seen = other.show("latest-handshakes");
  EXPECT_NE(seen.find(other.client_public_key()), std::string::npos);
  // Disconnects here and not just in TearDown, because other is a local and is gone by the time
  // TearDown runs.
  EXPECT_TRUE(test::invoke(app_, "wg_disconnect").ok);
}

TEST_F(WgTunnelTest, AClosedPortIsRefused) {
  ASSERT_TRUE(connect(config()).ok);
  // The fixture starts no server on 7999, so the peer's side refuses the connection, and that
  // refusal has to come back as this message and not as a timeout.
  auto stream = open(7999);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message(), "The far end refused the connection through the tunnel.");
}

TEST_F(WgTunnelTest, StartFailuresAreReportedAndLeaveNoTunnel) {
  auto v6 = connect(config("[::1]:51820"));
  EXPECT_FALSE(v6.ok);
  EXPECT_EQ(v6.error(), "[::1]:51820 has no IPv4 address to dial.");
  EXPECT_TRUE(test::invoke(app_, "wg_status").value.is_null());

  // The top-level domain .invalid is reserved and never resolves, so this fails on any network.
  auto unknown = connect(config("no-such-host.invalid:51820"));
  EXPECT_FALSE(unknown.ok);
  // rfind with position 0 is a prefix test. The text after the colon is the resolver's own reason
  // and is left open.
  EXPECT_EQ(unknown.error().rfind("Cannot resolve no-such-host.invalid:51820: ", 0), 0u) << unknown.error();
  EXPECT_TRUE(test::invoke(app_, "wg_status").value.is_null());
}

TEST_F(WgTunnelTest, AnInvalidConfigurationLeavesTheRunningTunnel) {
  ASSERT_TRUE(connect(config()).ok);
  auto bad = config();
  bad["privateKey"] = "short";
  auto r = connect(bad);
  EXPECT_FALSE(r.ok);
  auto status = test::invoke(app_, "wg_status").value;
  // A null status here would mean that the rejected connect had taken the running tunnel down
  // before judging the new record.
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["id"], "t1");
}

// Holds the netstack's thread until released (or the test ends), so that commands queue up.
class NetstackHeld {
 public:
  // Returns only once the posted handler is running, so from then on whatever else is sent to the
  // strand waits behind it. The handler keeps its own shared future, whose state does not depend
  // on this object's lifetime.
  NetstackHeld() {
    std::promise<void> entered;
    auto in = entered.get_future();
    asio::post(netstack_strand(), [&entered, go = release_.get_future().share()] {
      entered.set_value();
      go.wait();
    });
    in.wait();
  }
  ~NetstackHeld() { release(); }
  void release() {
    // A second set_value on the same promise throws, and the destructor calls release() again
    // after a test has done so; the flag makes the repeat harmless.
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

// An open and a status that found the tunnel in its slot but send after wg_disconnect's
// Stop: the task ends without reading them, and each is answered as by a stopped tunnel.
TEST_F(WgTunnelTest, RequestsBehindTheStopAreAnswered) {
  ASSERT_TRUE(connect(config()).ok);
  // Copies the queue's pointer out of the slot, so the test can send to the task directly without
  // going through wg_disconnect.
  auto queue = test::run_task([](WgState& wg) -> Task<std::shared_ptr<NetstackQueue>> {
    auto slot = co_await wg.tunnel.read();
    co_return (*slot)->commands;
  }(app_.state<WgState>()));
  // Held before the Stop is sent; otherwise the task could read it and end before the open and the
  // status have found the tunnel and queued behind it.
  NetstackHeld held;
  // wg_disconnect's Stop, sent while the record is still in the slot (its first step takes
  // it out, after which nobody would find the tunnel).
  ASSERT_TRUE(queue->try_send(boost::system::error_code(), NetstackCommand(NetstackStop{})));
  queue.reset();
  auto opened = test::start_task(open_tunnel_stream(app_.state<WgState>(), target(), kEchoPort));
  // invoke blocks until it has an answer, so it needs a thread of its own while this one keeps the
  // netstack held.
  auto status = std::async(std::launch::async, [this] { return test::invoke(app_, "wg_status", Json::object(), 20s); });
  // Both have sent by now on any machine; one that sends after the task's end finds the
  // queue closed, which answers it the same way.
  std::this_thread::sleep_for(300ms);
  // Has to come before the ASSERTs that can leave the test. A future from std::async waits for its
  // thread when destroyed, and status is destroyed before held, so an early return would wait on a
  // netstack that is still blocked.
  held.release();

  ASSERT_EQ(opened.wait_for(20s), std::future_status::ready) << "the open was never answered";
  auto stream = opened.get();
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message(), "The WireGuard tunnel has stopped.");
  auto st = status.get();
  ASSERT_TRUE(st.ok) << st.value.dump();
  // The id is still there because the Stop went straight to the queue and the record stayed in its
  // slot. The null handshake and zero counts are what a stopped tunnel reports.
  EXPECT_EQ(st.value["id"], "t1");
  EXPECT_TRUE(st.value["lastHandshakeSecs"].is_null());
  EXPECT_EQ(st.value["txBytes"], 0);
  EXPECT_EQ(st.value["openConnections"], 0);
  EXPECT_TRUE(test::invoke(app_, "wg_disconnect").ok);
}

TEST_F(WgTunnelTest, StopClosesOpenConnections) {
  ASSERT_TRUE(connect(config()).ok);
  auto stream = open(kEchoPort);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  ASSERT_TRUE(write_all(stream->get(), "ping"));
  EXPECT_EQ(read_some(stream->get(), 4), "ping");
  // The stream is still open on the caller's side, so the limit of 1500 ms shows that
  // wg_disconnect does not wait for the caller to close it.
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::invoke(app_, "wg_disconnect").ok);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
  EXPECT_EQ(read_some(stream->get(), 1, 5s), "") << "the stream ends with the tunnel";
}

}  // namespace
}  // namespace hv

