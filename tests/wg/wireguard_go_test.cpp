// Our handshake and transport against wireguard-go: the test thread works from the client
// namespace, which reaches the peer's tunnel addresses only through the tunnel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures/wg_peer.h"
#include "lib/encoding.h"
#include "lib/unique_fd.h"
#include "wg/keys.h"
#include "wg/peer.h"

namespace hv::wg {
namespace {

using namespace std::chrono_literals;
using Kind = Outcome::Kind;
using Bytes = std::vector<std::uint8_t>;
using test::WireguardGoPeer;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. Bad text is
// recorded as a failure and the test goes on, so the result is dereferenced only when there is
// one.
Bytes32 key_of(const std::string& text) {
  auto k = decode_wg_key(text, "key");
  EXPECT_TRUE(k.has_value());
  Bytes32 out{};
  if (k) std::copy(k->begin(), k->end(), out.begin());
  return out;
}

// The Internet checksum: big-endian 16-bit words are added, an odd last byte counts as a high
// byte, the carries are folded back in and the sum is inverted. For the words ffff and 0002 the
// sum is 10001, which folds to 0002 and gives fffd. Folding repeats because one fold can carry
// again: 1ffff becomes 10000, then 1.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return std::uint16_t(~sum);
}

// An ICMP echo request from the client's tunnel address to `dst`.
Bytes echo_request(const std::string& src, const std::string& dst, std::uint16_t seq, std::size_t payload) {
  Bytes p(20 + 8 + payload);
  // Version 4 and a header of five 32-bit words, which is the 20 bytes allowed for above. The
  // total length follows in big-endian order: a payload of 1300 makes 1328 bytes, stored as 05 30.
  p[0] = 0x45;
  p[2] = std::uint8_t(p.size() >> 8);
  p[3] = std::uint8_t(p.size());
  p[8] = 64;
  p[9] = 1;  // ICMP
  inet_pton(AF_INET, src.c_str(), p.data() + 12);
  inet_pton(AF_INET, dst.c_str(), p.data() + 16);
  // Computed with the addresses in place and bytes 10 and 11 still zero, as the checksum's own
  // field has to count as zero.
  auto c = checksum(p.data(), 20);
  p[10] = std::uint8_t(c >> 8);
  p[11] = std::uint8_t(c);
  std::uint8_t* icmp = p.data() + 20;
  icmp[0] = 8;
  icmp[4] = 0x12;
  icmp[5] = 0x34;
  icmp[6] = std::uint8_t(seq >> 8);
  icmp[7] = std::uint8_t(seq);
  for (std::size_t i = 0; i < payload; ++i) icmp[8 + i] = std::uint8_t(i * 7);
  // The ICMP checksum covers its header and the payload but not the IP header, so it comes after
  // the last payload byte is written.
  c = checksum(icmp, 8 + payload);
  icmp[2] = std::uint8_t(c >> 8);
  icmp[3] = std::uint8_t(c);
  return p;
}

// A UDP socket in the client namespace, connected to the peer's endpoint.
class Wire {
 public:
  explicit Wire(const WireguardGoPeer& peer) {
    // A socket stays in the network namespace it was created in, so only the constructor has to
    // enter the client's; send and receive work wherever the thread is later.
    test::InNamespace in(peer.client_ns());
    fd_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(peer.port()));
    inet_pton(AF_INET, WireguardGoPeer::kEndpointAddr, &a.sin_addr);
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  void send(std::span<const std::uint8_t> b) { EXPECT_EQ(::send(fd_.get(), b.data(), b.size(), 0), ssize_t(b.size())); }
  // The next datagram within `limit`, or nothing.
  std::optional<Bytes> receive(std::chrono::milliseconds limit = 3s) {
    pollfd p{fd_.get(), POLLIN, 0};
    // Both a timeout (0) and an error (-1) count as nothing received.
    if (::poll(&p, 1, int(limit.count())) != 1) return std::nullopt;
    Bytes b(2048);
    ssize_t n = ::recv(fd_.get(), b.data(), b.size(), 0);
    // On a connected UDP socket recv can report an earlier ICMP error, such as a closed port at
    // the far end.
    if (n < 0) return std::nullopt;
    b.resize(std::size_t(n));
    return b;
  }

 private:
  UniqueFd fd_;
};

// The Peer turns packets into datagrams and back without touching a socket; Wire carries them.
// Each method here passes the output of one to the other, using buf for every result.
struct Client {
  explicit Client(const WireguardGoPeer& peer, std::uint32_t tunnel_index = 7) : wire(peer) {
    PeerOptions o;
    o.private_key = key_of(peer.client_private_key());
    o.peer_public = key_of(peer.peer_public_key());
    if (!peer.preshared_key().empty()) o.preshared_key = key_of(peer.preshared_key());
    o.tunnel_index = tunnel_index;
    state = std::make_unique<Peer>(std::move(o));
  }
  // Sends an initiation and handles the answer; true when a session came of it.
  bool handshake() {
    auto init = state->format_handshake_initiation(buf, false);
    if (init.kind != Kind::Network) return false;
    wire.send(init.bytes);
    auto resp = wire.receive();
    if (!resp) return false;
    auto r = state->decapsulate(*resp, buf);
    if (r.kind != Kind::Network) return false;
    wire.send(r.bytes);  // the keepalive that confirms the session
    return state->time_since_last_handshake().has_value();
  }
  // Sends `packet` through the tunnel and returns the first IPv4 packet that comes back.
  std::optional<Bytes> exchange(std::span<const std::uint8_t> packet) {
    // Needs a finished handshake(). Without a session encapsulate also answers Network, but with
    // an initiation in place of the packet.
    auto out = state->encapsulate(packet, buf);
    if (out.kind != Kind::Network) return std::nullopt;
    wire.send(out.bytes);
    // Datagrams that yield no IPv4 packet, such as keepalives, are passed over, five at the most.
    // Each wait lasts up to 3 seconds, so the whole takes no more than about 15.
    for (int i = 0; i < 5; ++i) {
      auto dg = wire.receive();
      if (!dg) return std::nullopt;
      auto r = state->decapsulate(*dg, buf);
      // Copied out because buf is written again by the next call and the datagram ends with this
      // pass.
      if (r.kind == Kind::TunnelV4) return Bytes(r.bytes.begin(), r.bytes.end());
    }
    return std::nullopt;
  }
  Wire wire;
  std::unique_ptr<Peer> state;
  Bytes buf = Bytes(2048);
};

// The reply's destination (bytes 16 to 19) must be the request's source (12 to 15). Bytes 21 to 23
// are not compared, since the ICMP checksum changes with the type. A failed ASSERT leaves only
// this function, not the test that called it.
void expect_echo_reply(const std::optional<Bytes>& reply, const Bytes& request) {
  ASSERT_TRUE(reply.has_value()) << "no answer through the tunnel";
  ASSERT_EQ(reply->size(), request.size());
  EXPECT_EQ((*reply)[20], 0) << "ICMP echo reply";
  EXPECT_TRUE(std::equal(request.begin() + 12, request.begin() + 16, reply->begin() + 16)) << "back to us";
  EXPECT_TRUE(std::equal(request.begin() + 24, request.end(), reply->begin() + 24)) << "same id, sequence, payload";
}

class WgWireguardGo : public ::testing::TestWithParam<bool> {};

TEST_P(WgWireguardGo, HandshakeAndPingThroughTheTunnel) {
  test::WgPeerOptions opts;
  opts.preshared_key = GetParam();
  WireguardGoPeer peer(opts);
  Client client(peer);
  ASSERT_TRUE(client.handshake());
  // wireguard-go's own record of the handshake.
  auto seen = peer.show("latest-handshakes");
  EXPECT_NE(seen.find(peer.client_public_key()), std::string::npos) << seen;
  // Each line of this listing is a key, a tab and the time of the last handshake in seconds, with
  // 0 for none.
  EXPECT_EQ(seen.find("\t0"), std::string::npos) << seen;

  for (std::uint16_t seq : {1, 2, 3}) {
    // The third packet is 1328 bytes long with its headers, so one near full size makes the trip
    // as well as the 84-byte ones.
    auto req = echo_request(peer.client_tunnel_addr(), peer.peer_tunnel_addr(), seq, seq == 3 ? 1300 : 56);
    expect_echo_reply(client.exchange(req), req);
  }
  EXPECT_GT(client.state->rx_bytes(), 0u);
  // Replies are as long as their requests, so the two counts should be close; half leaves room for
  // the differing handshake messages.
  EXPECT_GT(client.state->tx_bytes(), client.state->rx_bytes() / 2);
}

INSTANTIATE_TEST_SUITE_P(Psk, WgWireguardGo, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithPresharedKey" : "WithoutPresharedKey"; });

// Supports the other tests: with no route to the tunnel address, an echo reply can only have come
// through the tunnel. The port does not matter, as connect fails before anything is sent.
TEST(WgWireguardGoPeer, TargetIsUnreachableWithoutTheTunnel) {
  WireguardGoPeer peer;
  test::InNamespace in(peer.client_ns());
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(22);
  inet_pton(AF_INET, peer.peer_tunnel_addr().c_str(), &a.sin_addr);
  EXPECT_NE(::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, ENETUNREACH);
}

TEST(WgWireguardGoPeer, PacketsSentBeforeTheHandshakeArriveAfterIt) {
  WireguardGoPeer peer;
  Client client(peer);
  auto req = echo_request(peer.client_tunnel_addr(), peer.peer_tunnel_addr(), 9, 100);
  // With no session yet, encapsulate keeps the packet and hands out an initiation instead, which
  // the size confirms.
  auto init = client.state->encapsulate(req, client.buf);
  ASSERT_EQ(init.kind, Kind::Network);
  ASSERT_EQ(init.bytes.size(), kInitiationSize);
  client.wire.send(init.bytes);
  auto resp = client.wire.receive();
  ASSERT_TRUE(resp);
  auto held = client.state->decapsulate(*resp, client.buf);
  ASSERT_EQ(held.kind, Kind::Network);
  EXPECT_GT(held.bytes.size(), kKeepaliveSize) << "the held packet, not a keepalive";
  client.wire.send(held.bytes);
  std::optional<Bytes> reply;
  // Ends with the first IPv4 packet, or once nothing arrives within receive's 3 seconds, which
  // leaves reply empty for the check below.
  while (auto dg = client.wire.receive()) {
    auto r = client.state->decapsulate(*dg, client.buf);
    if (r.kind == Kind::TunnelV4) {
      reply = Bytes(r.bytes.begin(), r.bytes.end());
      break;
    }
  }
  expect_echo_reply(reply, req);
}

TEST(WgWireguardGoPeer, AnUnknownClientKeyGetsNoAnswer) {
  test::WgPeerOptions opts;
  // A well-formed key that is not this client's, so the peer can read the initiation but does not
  // know its sender.
  opts.accepted_client_key = "6Aaev/YGfwTdLPl6XRInSM1AZXqYzcuvhEXmKxL1HUw=";
  WireguardGoPeer peer(opts);
  Client client(peer);
  auto init = client.state->format_handshake_initiation(client.buf, false);
  client.wire.send(init.bytes);
  // WireGuard drops such an initiation silently, so silence is the only sign to test for. The test
  // always sits out the whole wait, hence a limit below the usual 3 seconds.
  EXPECT_FALSE(client.wire.receive(1500ms).has_value());
  EXPECT_FALSE(client.state->time_since_last_handshake().has_value());
}

}  // namespace
}  // namespace hv::wg
