// The netstack task driven through its command queue, against wireguard-go: TCP streams
// through lwIP both ways, refusals, status, stopping with open connections, a caller that
// stops reading, and DNS look-ups answered by a responder behind the peer.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "support/sanitizer.h"
#include "support/tcp_peers.h"
#include "fixtures/wg_peer.h"
#include "support/run_task.h"
#include "wg/netstack.h"
#include "wg/tunnel_tcp.h"
#include "wg/wg_tunnel.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using test::read_some;
using test::WireguardGoPeer;
using test::write_all;

constexpr int kEchoPort = 7000;
constexpr int kSinkPort = 7001;
constexpr int kSourcePort = 7002;  // sends 4 MiB, then closes
constexpr std::size_t kSourceBytes = 4u * 1024 * 1024;
constexpr int kAnyAddressEchoPort = 7003;  // an echo on every address of the peer's namespace

// Whether the stream has ended (reads end of stream) within `limit`.
bool ends_within(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) != 1) return false;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

std::size_t resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

class WgNetstack : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<WireguardGoPeer>();
    auto bind = peer_->peer_tunnel_addr();
    peer_->spawn_in_peer({"/usr/bin/python3", HALVARAN_FIXTURES_DIR "/tcp_echo.py", bind, std::to_string(kEchoPort)},
                         "echo.log");
    peer_->spawn_in_peer(
        {"socat", "-u", fmt::format("TCP-LISTEN:{},bind={},fork,reuseaddr", kSinkPort, bind), "OPEN:/dev/null"},
        "sink.log");
    peer_->spawn_in_peer({"socat", "-u", "OPEN:/dev/zero,readbytes=4194304",
                          fmt::format("TCP-LISTEN:{},bind={},fork,reuseaddr", kSourcePort, bind)},
                         "source.log");
    peer_->spawn_in_peer({"/usr/bin/python3", HALVARAN_FIXTURES_DIR "/wg_dns_responder.py", bind}, "dns.log");
    // The servers are up once their ports answer inside the peer's namespace.
    for (int i = 0; i < 100; ++i) {
      auto r = test::run_process(peer_->peer_ns().exec({"sh", "-c", fmt::format("ss -ltn | grep -q ':{} '", kSourcePort)}));
      auto d = test::run_process(peer_->peer_ns().exec({"sh", "-c", "ss -lun | grep -q ':53 '"}));
      auto e = test::run_process(peer_->peer_ns().exec({"sh", "-c", fmt::format("ss -ltn | grep -q ':{} '", kEchoPort)}));
      if (r.ok() && d.ok() && e.ok()) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  void TearDown() override { stop(); }

  WgConfig config() const {
    WgConfig c;
    c.private_key = secure_copy(peer_->client_private_key());
    c.peer_public_key = peer_->peer_public_key();
    c.endpoint = peer_->endpoint();
    c.address = *parse_ipv4(peer_->client_tunnel_addr());
    c.allowed_ips = {peer_->peer_tunnel_addr() + "/24"};
    c.dns = {" not-an-address", " " + peer_->peer_tunnel_addr() + " ", "10.9.9.9"};
    return c;
  }
  AppResult<void> start(WgConfig c) {
    queue_ = make_netstack_queue(Runtime::global().executor());
    task_ = start_netstack(std::move(c), queue_);
    auto started = test::run_task(task_->started());
    if (!started) return unexpected(AppError::other("no start signal"));
    return *started;
  }
  void stop() {
    if (!queue_) return;
    queue_->try_send(boost::system::error_code(), NetstackCommand(NetstackStop{}));
    EXPECT_TRUE(test::run_task(task_->ended_within(3s)));
    queue_.reset();
  }
  template <class T, class Make>
  std::optional<T> ask(Make make) {
    auto q = queue_;
    auto body = [q, make]() -> Task<std::optional<T>> {
      auto reply = std::make_shared<OneShot<T>>();
      NetstackCommand cmd = make(typename OneShot<T>::Sender(reply));
      co_await q->async_send(boost::system::error_code(), std::move(cmd), asio::as_tuple(asio::use_awaitable));
      co_return co_await reply->wait();
    };
    return test::run_task(body());
  }
  // Another address of the peer's tunnel subnet; the peer's namespace holds none but .1, and
  // drops what is sent to the others without a word.
  std::string subnet_addr(int host) const {
    auto a = peer_->peer_tunnel_addr();
    return a.substr(0, a.rfind('.') + 1) + std::to_string(host);
  }
  AppResult<UniqueFd> open(int port) { return open(peer_->peer_tunnel_addr(), port); }
  AppResult<UniqueFd> open(const std::string& address, int port) {
    Ipv4 addr = *parse_ipv4(address);
    auto r = ask<AppResult<UniqueFd>>([&](auto sender) { return NetstackCommand(NetstackOpen{addr, std::uint16_t(port), std::move(sender)}); });
    if (!r) return unexpected(AppError::other("no reply"));
    return std::move(*r);
  }
  AppResult<std::vector<Ipv4>> lookup(const std::string& host) {
    auto r = ask<AppResult<std::vector<Ipv4>>>([&](auto sender) { return NetstackCommand(NetstackLookup{host, std::move(sender)}); });
    if (!r) return unexpected(AppError::other("no reply"));
    return std::move(*r);
  }
  NetstackStatus status() {
    auto r = ask<NetstackStatus>([](auto sender) { return NetstackCommand(NetstackStatusRequest{std::move(sender)}); });
    return r ? *r : NetstackStatus{};
  }
  bool wait_for_handshake() {
    for (int i = 0; i < 100; ++i) {
      if (status().last_handshake_secs) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::unique_ptr<WireguardGoPeer> peer_;
  std::shared_ptr<NetstackQueue> queue_;
  std::shared_ptr<NetstackHandle> task_;
};

TEST_F(WgNetstack, StatusBeforeAndAfterTheHandshake) {
  ASSERT_TRUE(start(config()));
  ASSERT_TRUE(wait_for_handshake());
  auto st = status();
  EXPECT_LE(*st.last_handshake_secs, 5u);
  EXPECT_TRUE(st.connections.empty());
  EXPECT_GE(st.tx_bytes, 148u + 32u);
  EXPECT_GE(st.rx_bytes, 92u);
}

TEST_F(WgNetstack, DataBothWays) {
  ASSERT_TRUE(start(config()));
  auto stream = open(kEchoPort);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  EXPECT_EQ(status().connections, std::vector<std::string>{fmt::format("{}:{}", peer_->peer_tunnel_addr(), kEchoPort)});

  // Smaller in the sanitizer build, where the tunnel moves data far more slowly.
  const std::string data = test::pattern(test::kUnderSanitizer ? 256 * 1024 + 17 : 4 * 1024 * 1024 + 17, 131);
  auto back = test::echo_round_trip(stream->get(), data, 60s);
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "the echo differs";

  // Our half-close reaches the far end, whose close then ends our reading.
  ::shutdown(stream->get(), SHUT_WR);
  EXPECT_TRUE(ends_within(stream->get(), 10s));
  for (int i = 0; i < 40 && !status().connections.empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(status().connections.empty());
}

TEST_F(WgNetstack, TheFarEndClosesFirst) {
  ASSERT_TRUE(start(config()));
  auto stream = open(kSourcePort);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  auto got = read_some(stream->get(), kSourceBytes + 1, 60s);
  EXPECT_EQ(got.size(), kSourceBytes);
  EXPECT_EQ(got.find_first_not_of('\0'), std::string::npos);
  // We can still write after the far end's FIN (the socket is in CLOSE-WAIT).
  EXPECT_TRUE(write_all(stream->get(), "late"));
}

TEST_F(WgNetstack, AClosedPortIsRefused) {
  ASSERT_TRUE(start(config()));
  auto stream = open(7999);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message(), "The far end refused the connection through the tunnel.");
}

// Shortens the connect deadline for one test.
class ConnectDeadline {
 public:
  explicit ConnectDeadline(std::chrono::milliseconds limit) { set_tunnel_connect_timeout_for_tests(limit); }
  ~ConnectDeadline() { set_tunnel_connect_timeout_for_tests(kTunnelConnectTimeout); }
};

TEST_F(WgNetstack, NothingAnsweringIsATimeOutNotARefusal) {
  // Longer than lwIP's own seven SYNs a second apart: it gave up after them and that was
  // reported as a refusal.
  ConnectDeadline deadline(8s);
  ASSERT_TRUE(start(config()));
  auto stream = open(subnet_addr(99), 22);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message(), "Timed out waiting for the far end to answer through the tunnel.");
  EXPECT_TRUE(status().connections.empty());
}

TEST_F(WgNetstack, AFarEndThatAnswersLateIsReached) {
  peer_->spawn_in_peer(
      {"/usr/bin/python3", HALVARAN_FIXTURES_DIR "/tcp_echo.py", "0.0.0.0", std::to_string(kAnyAddressEchoPort)},
      "any-echo.log");
  for (int i = 0; i < 100; ++i) {
    auto r = test::run_process(
        peer_->peer_ns().exec({"sh", "-c", fmt::format("ss -ltn | grep -q ':{} '", kAnyAddressEchoPort)}));
    if (r.ok()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(start(config()));
  ASSERT_TRUE(wait_for_handshake());
  // The address comes to life 7.5 s into the connect, past lwIP's seven SYNs a second apart;
  // the SYNs go on, further apart each time, and the next one is answered.
  const std::string late = subnet_addr(7);
  const auto began = std::chrono::steady_clock::now();
  auto opening = test::start_task([](std::shared_ptr<NetstackQueue> q, std::string addr) -> Task<AppResult<UniqueFd>> {
    auto reply = std::make_shared<OneShot<AppResult<UniqueFd>>>();
    NetstackCommand cmd = NetstackOpen{*parse_ipv4(addr), std::uint16_t(kAnyAddressEchoPort),
                                       OneShot<AppResult<UniqueFd>>::Sender(reply)};
    co_await q->async_send(boost::system::error_code(), std::move(cmd), asio::as_tuple(asio::use_awaitable));
    auto r = co_await reply->wait();
    if (!r) co_return unexpected(AppError::other("no reply"));
    co_return std::move(*r);
  }(queue_, late));
  std::this_thread::sleep_until(began + 7500ms);
  ASSERT_NE(opening.wait_for(0s), std::future_status::ready) << opening.get().error().message();
  struct Address {
    const test::NetNamespace& ns;
    std::string addr;
    Address(const test::NetNamespace& n, std::string a) : ns(n), addr(std::move(a) + "/32") {
      ns.ip({"addr", "add", addr, "dev", "lo"});
    }
    ~Address() {
      try {
        ns.ip({"addr", "del", addr, "dev", "lo"});
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  } alive(peer_->peer_ns(), late);
  ASSERT_EQ(opening.wait_for(30s), std::future_status::ready);
  auto stream = opening.get();
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  ASSERT_TRUE(write_all(stream->get(), "late"));
  EXPECT_EQ(read_some(stream->get(), 4), "late");
}

TEST_F(WgNetstack, ACallerThatStopsReadingClosesTheWindow) {
  ASSERT_TRUE(start(config()));
  std::vector<UniqueFd> streams;
  auto before = resident_kib();
  for (int i = 0; i < 4; ++i) {
    auto s = open(kSourcePort);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    streams.push_back(std::move(*s));
  }
  // Four senders, nobody reading: the flow stops once the windows and pipes are full, so
  // what the tunnel receives comes to rest well short of what the senders have. At rest
  // means quiet for four half-seconds in a row: on a loaded machine the flow can pause for
  // one and then go on.
  std::uint64_t received = status().rx_bytes;
  int quiet = 0;
  for (int i = 0; i < 80 && quiet < 4; ++i) {
    std::this_thread::sleep_for(500ms);
    auto now = status().rx_bytes;
    quiet = now - received < 4096 ? quiet + 1 : 0;
    received = now;
  }
  EXPECT_EQ(quiet, 4) << "the flow did not stop";
  EXPECT_LT(received, 4 * (kSourceBytes / 2)) << "bytes received for callers that do not read";
  // The sanitizer's allocator holds freed memory back, and ThreadSanitizer's shadow memory
  // grows with what the program touches, so resident size says nothing there.
  if (!test::kUnderSanitizer && !test::kUnderThreadSanitizer) {
    auto grown = resident_kib() - before;
    EXPECT_LT(grown, 4u * 3 * 1024) << "KiB held for callers that do not read";
  }
  // Reading resumes the flow (only part of it in the sanitizer build, where it is slow).
  std::size_t want = test::kUnderSanitizer ? kSourceBytes / 2 : kSourceBytes;
  auto got = read_some(streams[0].get(), want, 60s);
  EXPECT_EQ(got.size(), want);
}

TEST_F(WgNetstack, StopClosesOpenConnections) {
  ASSERT_TRUE(start(config()));
  auto stream = open(kEchoPort);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  ASSERT_TRUE(write_all(stream->get(), "ping"));
  EXPECT_EQ(read_some(stream->get(), 4), "ping");
  auto began = std::chrono::steady_clock::now();
  queue_->try_send(boost::system::error_code(), NetstackCommand(NetstackStop{}));
  EXPECT_TRUE(test::run_task(task_->ended_within(3s)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1200ms);
  EXPECT_TRUE(ends_within(stream->get(), 2s));
  queue_.reset();
}

TEST_F(WgNetstack, DroppingTheQueueStopsTheTask) {
  ASSERT_TRUE(start(config()));
  queue_->close();
  EXPECT_TRUE(test::run_task(task_->ended_within(2s)));
  queue_.reset();
}

TEST_F(WgNetstack, StartFailures) {
  auto c = config();
  c.endpoint = "[::1]:51820";
  auto r = start(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "[::1]:51820 has no IPv4 address to dial.");
  queue_.reset();
  c.endpoint = "no-such-host.invalid:51820";
  r = start(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("Cannot resolve no-such-host.invalid:51820: ", 0), 0u) << r.error().message();
  queue_.reset();
  c = config();
  c.private_key = secure_copy("short");
  r = start(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The private key is not valid base64.");
  queue_.reset();
}

TEST_F(WgNetstack, EveryDnsAnswerKind) {
  ASSERT_TRUE(start(config()));
  ASSERT_TRUE(wait_for_handshake());
  auto two = lookup("two.test");
  ASSERT_TRUE(two.has_value()) << two.error().message();
  EXPECT_EQ(*two, (std::vector<Ipv4>{{10, 1, 2, 3}, {10, 1, 2, 4}}));
  auto nx = lookup("nx.test");
  ASSERT_FALSE(nx.has_value());
  EXPECT_EQ(nx.error().message(), "The tunnel's resolver does not know nx.test.");
  auto noa = lookup("noa.test");
  ASSERT_FALSE(noa.has_value());
  EXPECT_EQ(noa.error().message(), "The tunnel's resolver returned no IPv4 address for noa.test.");
  auto bad = lookup("bad..name");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Cannot look up bad..name through the tunnel: Invalid name");
  std::string longname(256, 'a');
  auto too_long = lookup(longname);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), fmt::format("Cannot look up {} through the tunnel: Name too long", longname));
}

TEST_F(WgNetstack, SilenceEndsAfterThreeSeconds) {
  ASSERT_TRUE(start(config()));
  auto began = std::chrono::steady_clock::now();
  auto r = lookup("silent.test");
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "The tunnel's resolver did not answer about silent.test.");
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 3600ms);
}

TEST_F(WgNetstack, NoDnsServerIsAnsweredAtOnce) {
  auto c = config();
  c.dns = {"not an address"};
  ASSERT_TRUE(start(c));
  auto r = lookup("two.test");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "This tunnel names no DNS server.");
}

}  // namespace
}  // namespace hv
