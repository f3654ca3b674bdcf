// The WireGuard protocol state between two of our own peers on a fake clock: handshake,
// transport both ways, held packets, the replay window, failure kinds and the timer rules.
#include <gtest/gtest.h>

#include "lib/encoding.h"
#include "lib/wire.h"
#include "wg/peer.h"

namespace hv::wg {
namespace {

using namespace std::chrono_literals;
using Kind = Outcome::Kind;
using Bytes = std::vector<std::uint8_t>;

// A minimal IPv4 packet of `total` bytes (header fields that the protocol state reads).
Bytes ipv4_packet(std::size_t total, std::uint8_t fill = 0xab) {
  Bytes p(total, fill);
  // The high half is IP version 4, and the low half a header of five 32-bit words, 20 bytes.
  p[0] = 0x45;
  // The total length sits big-endian in bytes 2 and 3: 1420 is 0x058c and is stored as 05, 8c. The
  // receiver cuts the padding by this field, so it must equal the vector's size, and `total` must
  // be at least 4 for these writes to stay inside the vector.
  p[2] = std::uint8_t(total >> 8);
  p[3] = std::uint8_t(total);
  return p;
}

// The steady time drives timers and the wall time goes into handshake timestamps, so advance()
// moves both by the same amount. Nothing moves unless a test calls it, which makes every interval
// below exact.
struct FakeClock {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point() + 1000h;
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
  void advance(std::chrono::steady_clock::duration d) {
    t += d;
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
};

// Two peers that know each other's public key and read one shared clock. Their clock callbacks
// hold this object's address, so a Pair has to stay where it was built for as long as its peers
// are used.
struct Pair {
  FakeClock clock;
  Bytes32 a_priv{}, b_priv{}, a_pub{}, b_pub{};
  std::unique_ptr<Peer> a, b;
  // One output buffer per side, so a datagram made by one peer can be handed to the other while
  // that one writes its answer elsewhere. 2048 bytes hold the largest packet used here: 1420
  // padded to 1424, plus header and tag.
  Bytes buf_a = Bytes(2048), buf_b = Bytes(2048);

  explicit Pair(std::optional<std::uint16_t> keepalive = std::nullopt, bool psk = true) {
    x25519_generate(a_priv);
    x25519_generate(b_priv);
    x25519_public(a_priv, a_pub);
    x25519_public(b_priv, b_pub);
    std::optional<Bytes32> shared;
    // Both peers must hold the same preshared key, so it is drawn once here and passed to both;
    // without `psk` the optional stays empty.
    if (psk) {
      shared.emplace();
      random_bytes(*shared);
    }
    // Only A gets the persistent keepalive. The tunnel indexes 5 and 9 are the values that
    // SessionIndexesCarryTheTunnelIndex looks for.
    a = make(a_priv, b_pub, shared, keepalive, 5);
    b = make(b_priv, a_pub, shared, std::nullopt, 9);
  }
  std::unique_ptr<Peer> make(const Bytes32& priv, const Bytes32& pub, std::optional<Bytes32> psk,
                             std::optional<std::uint16_t> keepalive, std::uint32_t index) {
    PeerOptions o;
    o.private_key = priv;
    o.peer_public = pub;
    o.preshared_key = psk;
    o.persistent_keepalive = keepalive;
    o.tunnel_index = index;
    // The callbacks read the clock at each call, so advance() reaches peers that already exist.
    o.now = [this] { return clock.t; };
    o.wall = [this] { return clock.wall; };
    return std::make_unique<Peer>(std::move(o));
  }
  // A completes a handshake with B and B sees A's keepalive.
  void connect() {
    // A failed ASSERT in this helper returns from connect() alone; the calling test carries on
    // with the failure recorded.
    auto init = a->format_handshake_initiation(buf_a, false);
    ASSERT_EQ(init.kind, Kind::Network);
    ASSERT_EQ(init.bytes.size(), kInitiationSize);
    auto resp = b->decapsulate(init.bytes, buf_b);
    ASSERT_EQ(resp.kind, Kind::Network);
    ASSERT_EQ(resp.bytes.size(), kResponseSize);
    // A has nothing queued, so it answers the response with an empty transport message. B needs
    // that message to confirm the session before it may send on it, and has nothing to pass to the
    // tunnel, hence Nothing.
    auto ka = a->decapsulate(resp.bytes, buf_a);
    ASSERT_EQ(ka.kind, Kind::Network);
    ASSERT_EQ(ka.bytes.size(), kKeepaliveSize);
    EXPECT_EQ(b->decapsulate(ka.bytes, buf_b).kind, Kind::Nothing);
  }
};

// Detaches a result from the peer's output buffer, so that the bytes can still be used after the
// next call is given the same buffer.
Bytes copy(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

TEST(WgPeer, HandshakeThenDataBothWays) {
  for (bool psk : {false, true}) {
    Pair p(std::nullopt, psk);
    p.connect();
    // 61 is not a multiple of 16, so three padding bytes are added to make 64; B must read 61 from
    // the IP header to restore the packet.
    auto packet = ipv4_packet(61);
    auto sealed = p.a->encapsulate(packet, p.buf_a);
    ASSERT_EQ(sealed.kind, Kind::Network);
    EXPECT_EQ(sealed.bytes.size(), kDataHeader + 64 + kAeadTag) << "padded to 16 bytes";
    auto opened = p.b->decapsulate(sealed.bytes, p.buf_b);
    ASSERT_EQ(opened.kind, Kind::TunnelV4);
    EXPECT_EQ(copy(opened.bytes), packet) << "padding removed by the IPv4 length";

    // The reverse direction works because connect() already delivered A's keepalive to B. 1420
    // bytes are also uneven and travel as 1424.
    auto back = ipv4_packet(1420, 0x11);
    sealed = p.b->encapsulate(back, p.buf_b);
    ASSERT_EQ(sealed.kind, Kind::Network);
    opened = p.a->decapsulate(sealed.bytes, p.buf_a);
    ASSERT_EQ(opened.kind, Kind::TunnelV4);
    EXPECT_EQ(copy(opened.bytes), back);
    EXPECT_GT(p.a->tx_bytes(), 0u);
    // Every datagram made so far was delivered, so what one side counts as sent must equal what
    // the other counts as received.
    EXPECT_EQ(p.a->tx_bytes(), p.b->rx_bytes());
    EXPECT_EQ(p.b->tx_bytes(), p.a->rx_bytes());
  }
}

// The options' keys are handed over, not copied: what the options were moved from holds
// zeros (a plain array's move copies, and that copy went unwiped with the netstack's frame),
// and the peer still works with the keys it took.
TEST(WgPeer, KeysMovedIntoThePeerLeaveNoCopyBehind) {
  for (bool psk : {false, true}) {
    // The pair supplies the keys and a B without a preshared key; its own A stays idle while
    // `peer` below acts in its place.
    Pair p(std::nullopt, false);
    PeerOptions o;
    o.private_key = p.a_priv;
    o.peer_public = p.b_pub;
    if (psk) o.preshared_key.emplace().b = {1, 2, 3};
    // Taken before the options are moved from, so it must still hold the key after the peer has
    // emptied the original.
    Secret32 copied = o.private_key;
    Peer peer(std::move(o));
    EXPECT_EQ(o.private_key.b, Bytes32{});
    if (psk) {
      EXPECT_EQ(o.preshared_key->b, Bytes32{});
    }
    EXPECT_EQ(copied.b, p.a_priv) << "a copy keeps its own bytes";
    Secret32 moved = std::move(copied);
    EXPECT_EQ(copied.b, Bytes32{});
    EXPECT_EQ(moved.b, p.a_priv);
    Secret32 assigned;
    assigned = std::move(moved);
    EXPECT_EQ(moved.b, Bytes32{});
    EXPECT_EQ(assigned.b, p.a_priv);
    Bytes buf(2048);
    auto init = peer.format_handshake_initiation(buf, false);
    ASSERT_EQ(init.kind, Kind::Network);
    // B knows no preshared key: its response completes only the handshake made without one.
    auto resp = p.b->decapsulate(init.bytes, p.buf_b);
    ASSERT_EQ(resp.kind, Kind::Network);
    // The preshared key is mixed in with the response, not the initiation, so B answers in both
    // rounds, but a peer that holds one cannot authenticate the answer.
    EXPECT_EQ(peer.decapsulate(resp.bytes, buf).kind, psk ? Kind::Error : Kind::Network);
  }
}

// The sender index is the little-endian word at offset 4. Its upper 24 bits are the tunnel index
// and the low 8 are left to the sessions, so tunnel 5 shows up as 1280 to 1535 and tunnel 9 as
// 2304 to 2559.
TEST(WgPeer, SessionIndexesCarryTheTunnelIndex) {
  Pair p;
  auto init = p.a->format_handshake_initiation(p.buf_a, false);
  EXPECT_EQ(load_le32(init.bytes.data() + 4) >> 8, 5u);
  auto resp = p.b->decapsulate(init.bytes, p.buf_b);
  EXPECT_EQ(load_le32(resp.bytes.data() + 4) >> 8, 9u);
}

TEST(WgPeer, PacketsBeforeASessionAreHeldUntilTheHandshake) {
  Pair p;
  auto first = ipv4_packet(40, 1), second = ipv4_packet(50, 2);
  auto init = p.a->encapsulate(first, p.buf_a);
  ASSERT_EQ(init.kind, Kind::Network);
  ASSERT_EQ(init.bytes.size(), kInitiationSize) << "the first held packet starts a handshake";
  // The next encapsulate() is given buf_a again, so the initiation has to be saved first.
  Bytes init_copy = copy(init.bytes);
  EXPECT_EQ(p.a->encapsulate(second, p.buf_a).kind, Kind::Nothing) << "one handshake at a time";
  auto resp = p.b->decapsulate(init_copy, p.buf_b);
  Bytes resp_copy = copy(resp.bytes);

  // With packets held, the response is answered by the first of them instead of a keepalive, and
  // that data message also confirms the session to B.
  auto out1 = p.a->decapsulate(resp_copy, p.buf_a);
  ASSERT_EQ(out1.kind, Kind::Network);
  auto got1 = p.b->decapsulate(copy(out1.bytes), p.buf_b);
  ASSERT_EQ(got1.kind, Kind::TunnelV4);
  EXPECT_EQ(copy(got1.bytes), first);
  // An empty datagram asks for the next held packet. The caller repeats this until it gets
  // Nothing, or later packets would stay queued.
  auto out2 = p.a->decapsulate({}, p.buf_a);
  ASSERT_EQ(out2.kind, Kind::Network);
  auto got2 = p.b->decapsulate(copy(out2.bytes), p.buf_b);
  EXPECT_EQ(copy(got2.bytes), second);
  EXPECT_EQ(p.a->decapsulate({}, p.buf_a).kind, Kind::Nothing);
}

TEST(WgPeer, ReplayWindowAcceptsReorderingAndRefusesRepeats) {
  Pair p;
  p.connect();
  std::vector<Bytes> sent;
  // Sealed in order but not delivered, so each message has its own rising counter and the test
  // chooses the order of arrival.
  for (int i = 0; i < 2100; ++i) sent.push_back(copy(p.a->encapsulate(ipv4_packet(20), p.buf_a).bytes));
  EXPECT_EQ(p.b->decapsulate(sent[5], p.buf_b).kind, Kind::TunnelV4);
  EXPECT_EQ(p.b->decapsulate(sent[3], p.buf_b).kind, Kind::TunnelV4) << "older but inside the window";
  auto again = p.b->decapsulate(sent[5], p.buf_b);
  ASSERT_EQ(again.kind, Kind::Error);
  EXPECT_EQ(error_name(again.error), "DuplicateCounter");
  EXPECT_EQ(p.b->decapsulate(sent[2099], p.buf_b).kind, Kind::TunnelV4);
  // Message 4 was never delivered, so this refusal is about age: it lies 2095 behind the newest.
  // Message 2000, 99 behind, is still taken.
  auto old = p.b->decapsulate(sent[4], p.buf_b);
  ASSERT_EQ(old.kind, Kind::Error);
  EXPECT_EQ(error_name(old.error), "InvalidCounter") << "fell out of the window";
  EXPECT_EQ(p.b->decapsulate(sent[2000], p.buf_b).kind, Kind::TunnelV4);
}

// One way to spoil a datagram. `make` receives a valid data message that B has not seen and an
// initiation that B has already accepted, and returns what B is given; `kind` is the expected
// error name.
struct BadDatagram {
  const char* name;
  const char* kind;
  std::function<Bytes(Bytes data, Bytes init)> make;
};

class WgPeerRefuses : public ::testing::TestWithParam<BadDatagram> {};

TEST_P(WgPeerRefuses, NamesTheFailure) {
  Pair p;
  auto init = copy(p.a->format_handshake_initiation(p.buf_a, false).bytes);
  auto resp = copy(p.b->decapsulate(init, p.buf_b).bytes);
  auto ka = copy(p.a->decapsulate(resp, p.buf_a).bytes);
  ASSERT_EQ(p.b->decapsulate(ka, p.buf_b).kind, Kind::Nothing);
  // Sealed after the handshake and not delivered before the change, so an untouched copy would
  // open and the failure comes from the change itself.
  auto data = copy(p.a->encapsulate(ipv4_packet(100), p.buf_a).bytes);
  auto r = p.b->decapsulate(GetParam().make(data, init), p.buf_b);
  ASSERT_EQ(r.kind, Kind::Error);
  EXPECT_EQ(error_name(r.error), GetParam().kind);
}

// 31 bytes is one short of the smallest transport message. Byte 4 belongs to the receiver index,
// byte 40 to the encrypted payload, and byte 120 of an initiation to its MAC1. The replayed
// initiation is unchanged, so its MAC holds and it is its timestamp, no newer than the last
// accepted, that stops it.
INSTANTIATE_TEST_SUITE_P(
    Cases, WgPeerRefuses,
    ::testing::Values(
        BadDatagram{"ThreeBytes", "IncorrectPacketLength", [](Bytes, Bytes) { return Bytes{4, 0, 0}; }},
        BadDatagram{"ShortData", "IncorrectPacketLength", [](Bytes d, Bytes) { d.resize(31); return d; }},
        BadDatagram{"UnknownType", "WrongPacketType", [](Bytes d, Bytes) { d[0] = 9; return d; }},
        BadDatagram{"UnknownIndex", "WrongIndex", [](Bytes d, Bytes) { d[4] ^= 0xff; return d; }},
        BadDatagram{"FlippedPayload", "InvalidAeadTag", [](Bytes d, Bytes) { d[40] ^= 1; return d; }},
        BadDatagram{"FlippedMac1", "InvalidMac", [](Bytes, Bytes i) { i[120] ^= 1; return i; }},
        BadDatagram{"ReplayedInitiation", "WrongTai64nTimestamp", [](Bytes, Bytes i) { return i; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WgPeerTimers, RetriesEveryFiveSecondsWithJitterThenGivesUp) {
  Pair p;
  ASSERT_EQ(p.a->format_handshake_initiation(p.buf_a, false).kind, Kind::Network);
  EXPECT_EQ(p.a->format_handshake_initiation(p.buf_a, false).kind, Kind::Nothing) << "no resend within 5 s";
  EXPECT_EQ(p.a->format_handshake_initiation(p.buf_a, true).kind, Kind::Network) << "unless forced";
  int sent = 0;
  std::chrono::milliseconds since_last{0};
  // Runs past the 90 seconds of attempts, so a peer that never gives up reaches FAIL(). The clock
  // moves before each check, so it reads `ms` plus 50.
  for (int ms = 0; ms <= 95000; ms += 50) {
    p.clock.advance(50ms);
    since_last += 50ms;
    auto r = p.a->update_timers(p.buf_a);
    if (r.kind == Kind::Network) {
      EXPECT_EQ(r.bytes.size(), kInitiationSize);
      EXPECT_GE(since_last, 5000ms);
      // The jitter is at most a third of a second, and a retry due at 5333 ms is seen on the next
      // 50 ms step, 5350.
      EXPECT_LE(since_last, 5350ms);
      since_last = 0ms;
      ++sent;
    } else if (r.kind == Kind::Error) {
      EXPECT_EQ(error_name(r.error), "ConnectionExpired");
      EXPECT_GE(ms, 89000);
      // 90 s divided by 5.35 s gives 16 full intervals, and divided by 5 s gives 18.
      EXPECT_GE(sent, 16);
      EXPECT_LE(sent, 18);
      return;
    }
  }
  FAIL() << "the attempts never ended";
}

TEST(WgPeerTimers, RekeysAfter120SecondsOfSending) {
  Pair p;
  p.connect();
  p.clock.advance(119s);
  EXPECT_EQ(p.a->encapsulate(ipv4_packet(20), p.buf_a).kind, Kind::Network);
  EXPECT_EQ(p.a->update_timers(p.buf_a).kind, Kind::Nothing);
  // At 121 s the session is past the rekey age but still usable. The packet goes out on it, and
  // the timer call then begins the handshake. The packet from 119 s has waited just 2 s for an
  // answer, so silence is not the cause.
  p.clock.advance(2s);
  EXPECT_EQ(p.a->encapsulate(ipv4_packet(20), p.buf_a).bytes.size(), kDataHeader + 32 + kAeadTag)
      << "still sent on the old session";
  auto r = p.a->update_timers(p.buf_a);
  ASSERT_EQ(r.kind, Kind::Network);
  EXPECT_EQ(r.bytes.size(), kInitiationSize);
}

TEST(WgPeerTimers, RefusesToSendAfter180Seconds) {
  Pair p;
  p.connect();
  // Exactly 180 s already counts as too old to send, yet the keys are still there, so the
  // handshake age can still be read.
  p.clock.advance(180s);
  auto r = p.a->encapsulate(ipv4_packet(20), p.buf_a);
  ASSERT_EQ(r.kind, Kind::Network);
  EXPECT_EQ(r.bytes.size(), kInitiationSize) << "the packet is held and a new handshake begins";
  EXPECT_TRUE(p.a->time_since_last_handshake().has_value());
  // 180 + 361 = 541 s, just past three times 180. Dropping the keys happens inside
  // update_timers(), so the call matters and its result does not.
  p.clock.advance(361s);
  (void)p.a->update_timers(p.buf_a);
  EXPECT_FALSE(p.a->time_since_last_handshake().has_value()) << "keys gone after three reject periods";
}

TEST(WgPeerTimers, PassiveKeepaliveTenSecondsAfterData) {
  Pair p;
  p.connect();
  // Gives the data a time of its own, so that it does not tie with the handshake's messages.
  p.clock.advance(1ms);
  auto d = copy(p.a->encapsulate(ipv4_packet(20), p.buf_a).bytes);
  ASSERT_EQ(p.b->decapsulate(d, p.buf_b).kind, Kind::TunnelV4);
  p.clock.advance(9s);
  EXPECT_EQ(p.b->update_timers(p.buf_b).kind, Kind::Nothing);
  // B has received data and sent nothing back for 10 s, so it owes one empty message; sending it
  // clears the debt.
  p.clock.advance(1s);
  auto r = p.b->update_timers(p.buf_b);
  ASSERT_EQ(r.kind, Kind::Network);
  EXPECT_EQ(r.bytes.size(), kKeepaliveSize);
  EXPECT_EQ(p.b->update_timers(p.buf_b).kind, Kind::Nothing) << "once";
}

TEST(WgPeerTimers, NewHandshakeWhenSentDataGoesUnanswered) {
  Pair p;
  p.connect();
  p.clock.advance(1ms);
  (void)p.a->encapsulate(ipv4_packet(20), p.buf_a);
  p.clock.advance(14s);
  EXPECT_EQ(p.a->update_timers(p.buf_a).kind, Kind::Nothing);
  // 15 s is the 10 s after which the other side should have sent a keepalive, plus the 5 s
  // handshake timeout.
  p.clock.advance(1s);
  auto r = p.a->update_timers(p.buf_a);
  ASSERT_EQ(r.kind, Kind::Network);
  EXPECT_EQ(r.bytes.size(), kInitiationSize);
}

TEST(WgPeerTimers, PersistentKeepaliveAndZeroMeansOff) {
  for (std::uint16_t interval : {std::uint16_t(0), std::uint16_t(25)}) {
    Pair p(interval);
    p.connect();
    int keepalives = 0;
    for (int s = 0; s < 100; ++s) {
      p.clock.advance(1s);
      auto r = p.a->update_timers(p.buf_a);
      // Told apart by size, since an initiation is also Network and must not be counted.
      if (r.kind == Kind::Network && r.bytes.size() == kKeepaliveSize) ++keepalives;
    }
    // With 25 s the keepalives fall at 25, 50, 75 and 100 s; an interval of 0 must mean none, not
    // one at every step.
    EXPECT_EQ(keepalives, interval ? 4 : 0) << interval;
  }
}

TEST(WgPeerTimers, HandshakeAgeAndRenewal) {
  Pair p;
  EXPECT_FALSE(p.a->time_since_last_handshake().has_value());
  p.connect();
  // Besides the age, this gives the renewal's initiation a later timestamp; B refuses one that is
  // not newer, as ReplayedInitiation shows.
  p.clock.advance(3s);
  EXPECT_EQ(*p.a->time_since_last_handshake(), std::chrono::steady_clock::duration(3s));
  EXPECT_EQ(*p.b->time_since_last_handshake(), std::chrono::steady_clock::duration(3s));
  p.connect();  // a renewal
  EXPECT_EQ(*p.a->time_since_last_handshake(), std::chrono::steady_clock::duration(0s));
  // Data still flows on the new session, and the old one still opens late packets.
  auto d = copy(p.a->encapsulate(ipv4_packet(20), p.buf_a).bytes);
  EXPECT_EQ(p.b->decapsulate(d, p.buf_b).kind, Kind::TunnelV4);
}

}  // namespace
}  // namespace hv::wg
