// Sessions, transport messages, the replay window and the timer rules of the WireGuard
// protocol state. Handshake cryptography lives in handshake.cpp.
#include "wg/peer.h"

#include <array>
#include <cstring>

#include "lib/encoding.h"
#include "lib/wire.h"

namespace hv::wg {
namespace {

// The sliding window of received counters (RFC 6479): 32 blocks of 64 bits, one block kept
// free so the window slides a block at a time.
class ReplayWindow {
 public:
  // Bit `c & 63` of slot `(c >> 6) % 32` stands for counter `c`. The span is 31 * 64 = 1984
  // counters, so with the greatest at 5000 the lowest one still accepted is 3017; its block 47 and
  // the top block 78 fall in different slots, 15 and 14.
  static constexpr std::uint64_t kBlocks = 32;
  static constexpr std::uint64_t kSpan = (kBlocks - 1) * 64;

  // Whether `c` may still be accepted; nothing changes.
  WgDone check(std::uint64_t c) const {
    // Above the greatest counter nothing has been seen yet; past this test the subtraction below
    // cannot wrap.
    if (c > greatest_) return {};
    if (greatest_ - c >= kSpan) return unexpected(WgError::InvalidCounter);
    if (bits_[(c >> 6) % kBlocks] & (1ULL << (c & 63))) return unexpected(WgError::DuplicateCounter);
    return {};
  }
  // Marks `c` as received; called only for authenticated messages.
  WgDone accept(std::uint64_t c) {
    if (c > greatest_) {
      std::uint64_t cur = greatest_ >> 6, block = c >> 6;
      // Slots the window slides into still hold bits from 32 blocks earlier and must be zeroed.
      // Going from 5000 (block 78) to 5200 (block 81) clears slots 15, 16 and 17; a jump of 32
      // blocks or more clears each slot once.
      std::uint64_t clear = std::min<std::uint64_t>(block - cur, kBlocks);
      for (std::uint64_t i = 1; i <= clear; ++i) bits_[(cur + i) % kBlocks] = 0;
      greatest_ = c;
    } else if (greatest_ - c >= kSpan) {
      return unexpected(WgError::InvalidCounter);
    }
    std::uint64_t& word = bits_[(c >> 6) % kBlocks];
    std::uint64_t bit = 1ULL << (c & 63);
    if (word & bit) return unexpected(WgError::DuplicateCounter);
    word |= bit;
    return {};
  }

 private:
  std::uint64_t greatest_ = 0;
  std::array<std::uint64_t, kBlocks> bits_{};
};

std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }

}  // namespace

// One set of transport keys with its own age, send counter and replay window, so a counter means
// something only together with its session.
struct Peer::Session {
  SessionKeys keys;
  Clock::time_point birth;
  std::uint64_t send_counter = 0;
  ReplayWindow window;
};

namespace {
// The protocol's preshared key when the configuration has none.
const Bytes32 kNoPresharedKey{};
}  // namespace

// The options' keys go when `o` does; the handshake keeps the only copy.
Peer::Peer(PeerOptions o)
    : now_(std::move(o.now)),
      wall_(std::move(o.wall)),
      handshake_(o.private_key.b, o.peer_public, o.preshared_key ? o.preshared_key->b : kNoPresharedKey),
      tunnel_index_(o.tunnel_index & 0xffffff),
      keepalive_(o.persistent_keepalive) {}

// Held packets are plaintext, so their bytes are overwritten before the memory is released.
Peer::~Peer() {
  for (auto& p : held_) wipe(p.data(), p.size());
}

// Joins the 24-bit tunnel part with a byte that wraps after 256: tunnel 5 with sequence 7 gives
// 0x507. An index still used by a session or the pending handshake is skipped, since find() must
// match one session at most.
std::uint32_t Peer::next_index() {
  for (;;) {
    std::uint32_t idx = (tunnel_index_ << 8) | session_seq_++;
    if (!find(idx) && handshake_.pending_index() != idx) return idx;
  }
}

Peer::Session* Peer::find(std::uint32_t local_index) {
  for (auto* s : {current_.get(), next_.get(), previous_.get()})
    if (s && s->keys.local_index == local_index) return s;
  return nullptr;
}

// Null once the session is 180 s old or its counters run out; callers then hold packets or renew
// the handshake. The expired session stays in its slot until update_timers erases it.
Peer::Session* Peer::usable_current() {
  Session* s = current_.get();
  if (!s || now_() - s->birth >= kRejectAfterTime || s->send_counter >= kRejectAfterMessages) return nullptr;
  return s;
}

void Peer::install(SessionKeys& keys, bool confirmed) {
  auto s = std::make_unique<Session>();
  s->keys = keys;
  s->birth = now_();
  if (confirmed) {
    // The replaced session can still be found by its index, so datagrams already under way with
    // its keys still decrypt.
    previous_ = std::move(current_);
    current_ = std::move(s);
  } else {
    // A responder may not send on a session until the initiator has used it once.
    next_ = std::move(s);
  }
  // A finished handshake, in either role, ends the running series of attempts and clears a pending
  // renewal.
  last_handshake_ = now_();
  attempts_began_.reset();
  want_rekey_ = false;
}

// Each datagram handed out is recorded here, which the keepalive rules depend on. `data` is set
// only for real packets, so keepalives and handshakes do not start the 15 s wait for an answer.
Outcome Peer::sent(std::span<const std::uint8_t> datagram, bool data) {
  auto now = now_();
  tx_bytes_ += datagram.size();
  last_sent_ = now;
  if (data) last_data_sent_ = now;
  return Outcome::network(datagram);
}

Outcome Peer::start_handshake(std::span<std::uint8_t> out) {
  auto now = now_();
  auto r = handshake_.write_initiation(next_index(), wall_(), now, out);
  if (!r) return Outcome::fail(r.error());
  // Kept across retries: the 90 s limit in update_timers counts from the first initiation of a
  // series.
  if (!attempts_began_) attempts_began_ = now;
  last_initiation_ = now;
  std::uint8_t j[2];
  random_bytes(j);
  // Adds 0 to 333 ms to the next retry: bytes 0x10 and 0x02 make 528, and 528 % 334 is 194 ms.
  retry_jitter_ = std::chrono::milliseconds((j[0] | (j[1] << 8)) % 334);
  want_rekey_ = false;
  return sent(out.first(kInitiationSize), false);
}

Outcome Peer::format_handshake_initiation(std::span<std::uint8_t> out, bool force) {
  if (!force && handshake_.in_flight() && now_() - last_initiation_ < kRekeyTimeout) return Outcome::nothing();
  return start_handshake(out);
}

Outcome Peer::seal(Session& s, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) {
  // Payloads are padded to a multiple of 16: 61 bytes become 64, and an empty keepalive stays at
  // 0.
  std::size_t padded = (packet.size() + 15) & ~std::size_t(15);
  std::size_t need = kDataHeader + padded + kAeadTag;
  if (out.size() < need) return Outcome::fail(WgError::DestinationBufferTooSmall);
  // Taken after the size check, so a short buffer costs no counter, and advanced before
  // encryption, so no nonce is used twice under one key even when sealing fails.
  std::uint64_t counter = s.send_counter++;
  std::uint8_t* m = out.data();
  store_le32(m, kTypeData);
  store_le32(m + 4, s.keys.remote_index);
  store_le64(m + 8, counter);
  if (!packet.empty()) std::memmove(m + kDataHeader, packet.data(), packet.size());
  std::memset(m + kDataHeader + packet.size(), 0, padded - packet.size());
  if (!aead_seal(s.keys.send, counter, {m + kDataHeader, padded}, {}, m + kDataHeader))
    return Outcome::fail(WgError::InvalidAeadTag);
  // Only the initiator asks for renewal, so the two ends do not both start one over the same
  // session. update_timers acts on the flag.
  if (s.keys.initiator && (now_() - s.birth >= kRekeyAfterTime || counter >= kRekeyAfterMessages)) want_rekey_ = true;
  return sent(out.first(need), !packet.empty());
}

// Sends one packet per call, since an outcome carries one datagram; the caller drains the queue by
// calling decapsulate with an empty datagram until nothing comes back.
Outcome Peer::send_held(std::span<std::uint8_t> out) {
  Session* s = usable_current();
  if (!s || held_.empty()) return Outcome::nothing();
  std::vector<std::uint8_t> packet = std::move(held_.front());
  held_.pop_front();
  Outcome r = seal(*s, packet, out);
  wipe(packet.data(), packet.size());
  return r;
}

// With a usable session and an empty queue the packet is sealed at once. Otherwise it joins the
// back of the queue, and the datagram returned may carry an older packet or a handshake
// initiation.
Outcome Peer::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) {
  Session* s = usable_current();
  if (!s || !held_.empty()) {
    // Held packets go first, in order; the oldest gives way when too many wait.
    if (held_.size() >= kHeldPackets) held_.pop_front();
    held_.emplace_back(packet.begin(), packet.end());
    if (s) return send_held(out);
    if (!handshake_.in_flight()) return start_handshake(out);
    return Outcome::nothing();
  }
  return seal(*s, packet, out);
}

Outcome Peer::decapsulate(std::span<const std::uint8_t> dg, std::span<std::uint8_t> out) {
  if (dg.empty()) return send_held(out);
  if (dg.size() < 4) return Outcome::fail(WgError::IncorrectPacketLength);
  auto now = now_();
  switch (load_le32(dg.data())) {
    case kTypeInitiation: {
      // The response is written into `out`. The new session waits in `next_`, and our traffic
      // stays on `current_` until read_data promotes it.
      auto keys = handshake_.read_initiation(dg, next_index(), now, out);
      if (!keys) return Outcome::fail(keys.error());
      rx_bytes_ += dg.size();
      last_received_ = now;
      install(*keys, false);
      return sent(out.first(kResponseSize), false);
    }
    case kTypeResponse: {
      auto keys = handshake_.read_response(dg);
      if (!keys) return Outcome::fail(keys.error());
      rx_bytes_ += dg.size();
      last_received_ = now;
      install(*keys, true);
      // The responder may use the session once it has heard on it: send what waits, or a
      // keepalive.
      if (!held_.empty()) return send_held(out);
      // install() has just filled `current_`, so it is not null here.
      return seal(*current_, {}, out);
    }
    case kTypeCookie: {
      auto r = handshake_.read_cookie(dg, now);
      if (!r) return Outcome::fail(r.error());
      // `last_received_` is left alone, so a cookie does not count as an answer to data we sent.
      rx_bytes_ += dg.size();
      return Outcome::nothing();
    }
    case kTypeData:
      return read_data(dg, out);
    default:
      return Outcome::fail(WgError::WrongPacketType);
  }
}

// Runs the cheap tests first, then decrypts, and changes state only after the tag has been
// verified. The receiver index picks the session, so messages on the previous or the waiting
// session are accepted too.
Outcome Peer::read_data(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out) {
  if (msg.size() < kKeepaliveSize) return Outcome::fail(WgError::IncorrectPacketLength);
  auto now = now_();
  std::uint32_t receiver = load_le32(msg.data() + 4);
  std::uint64_t counter = load_le64(msg.data() + 8);
  Session* s = find(receiver);
  if (!s) return Outcome::fail(WgError::WrongIndex);
  if (now - s->birth >= kRejectAfterTime) return Outcome::fail(WgError::ConnectionExpired);
  if (counter >= kRejectAfterMessages) return Outcome::fail(WgError::InvalidCounter);
  if (auto c = s->window.check(counter); !c) return Outcome::fail(c.error());
  std::size_t n = msg.size() - kKeepaliveSize;
  if (out.size() < n) return Outcome::fail(WgError::DestinationBufferTooSmall);
  if (!aead_open(s->keys.recv, counter, msg.subspan(kDataHeader), {}, out.data()))
    return Outcome::fail(WgError::InvalidAeadTag);
  // Marked only now: a counter from a message that failed authentication must not slide the window
  // and shut out genuine ones.
  if (auto c = s->window.accept(counter); !c) return Outcome::fail(c.error());
  rx_bytes_ += msg.size();
  last_received_ = now;
  // The initiator's first authentic message confirms this session, so it becomes the one we send
  // on. `s` stays valid, because moving a unique_ptr does not move the object it owns.
  if (s == next_.get()) {
    previous_ = std::move(current_);
    current_ = std::move(next_);
  }
  // At 165 s (180 - 10 - 5) a receiving initiator asks for renewal, while there is still time to
  // finish a handshake before the session expires.
  if (s->keys.initiator && now - s->birth >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) want_rekey_ = true;
  if (n == 0) return Outcome::nothing();  // a keepalive
  last_data_received_ = now;
  const std::uint8_t* p = out.data();
  switch (p[0] >> 4) {
    case 4: {
      if (n < 20) return Outcome::fail(WgError::InvalidPacket);
      // The length in the IP header cuts off the padding: a 61-byte packet arrives with n = 64 and
      // is returned as 61 bytes.
      std::size_t len = be16(p + 2);
      if (len < 20 || len > n) return Outcome::fail(WgError::InvalidPacket);
      return {Outcome::Kind::TunnelV4, out.first(len)};
    }
    case 6: {
      if (n < 40) return Outcome::fail(WgError::InvalidPacket);
      // The IPv6 length field leaves out the fixed 40-byte header, so a field of 20 means a
      // 60-byte packet.
      std::size_t len = 40 + std::size_t(be16(p + 4));
      if (len > n) return Outcome::fail(WgError::InvalidPacket);
      return {Outcome::Kind::TunnelV6, out.first(len)};
    }
    default:
      return Outcome::fail(WgError::InvalidPacket);
  }
}

// Rules are tried in order and the first that applies returns: giving up, retry, renewal, held
// packets, keepalives. A handshake in flight does not block the last two while a usable session
// remains.
Outcome Peer::update_timers(std::span<std::uint8_t> out) {
  auto now = now_();
  // Keys are wiped for good three reject periods after their handshake.
  for (auto* slot : {&current_, &previous_, &next_})
    if (*slot && now - (*slot)->birth >= 3 * kRejectAfterTime) slot->reset();

  if (handshake_.in_flight()) {
    if (attempts_began_ && now - *attempts_began_ >= kRekeyAttemptTime) {
      // Give up on this series: what waited for it is dropped.
      handshake_.abandon();
      attempts_began_.reset();
      // Otherwise the silence rule below could begin a new series on the next call.
      last_data_sent_.reset();
      for (auto& p : held_) wipe(p.data(), p.size());
      held_.clear();
      return Outcome::fail(WgError::ConnectionExpired);
    }
    if (now - last_initiation_ >= kRekeyTimeout + retry_jitter_) return start_handshake(out);
  } else {
    if (want_rekey_) return start_handshake(out);
    // Data sent and nothing heard back for 15 s: the session may be dead, so renew it.
    if (last_data_sent_ && (!last_received_ || *last_received_ < *last_data_sent_) &&
        now - *last_data_sent_ >= kKeepaliveTimeout + kRekeyTimeout)
      return start_handshake(out);
    if (!held_.empty() && !usable_current()) return start_handshake(out);
  }

  Session* s = usable_current();
  // Keepalives alone never begin a handshake; they need a session that may still send.
  if (!s) return Outcome::nothing();
  if (!held_.empty()) return send_held(out);
  // Passive keepalive: data arrived and we have said nothing for 10 s.
  if (last_data_received_ && (!last_sent_ || *last_sent_ < *last_data_received_) &&
      now - *last_data_received_ >= kKeepaliveTimeout)
    return seal(*s, {}, out);
  // Counts from the last datagram of any kind: with 25 configured and something sent at t = 100 s,
  // the keepalive is due at 125 s.
  if (keepalive_ && *keepalive_ > 0 && (!last_sent_ || now - *last_sent_ >= std::chrono::seconds(*keepalive_)))
    return seal(*s, {}, out);
  return Outcome::nothing();
}

std::optional<Peer::Clock::duration> Peer::time_since_last_handshake() const {
  // `last_handshake_` outlives the sessions, so a filled slot is required too; once all are erased
  // there is no age to report.
  if (!last_handshake_ || (!current_ && !previous_ && !next_)) return std::nullopt;
  return now_() - *last_handshake_;
}

std::string_view error_name(WgError e) {
  switch (e) {
    case WgError::DestinationBufferTooSmall: return "DestinationBufferTooSmall";
    case WgError::IncorrectPacketLength: return "IncorrectPacketLength";
    case WgError::UnexpectedPacket: return "UnexpectedPacket";
    case WgError::WrongPacketType: return "WrongPacketType";
    case WgError::WrongIndex: return "WrongIndex";
    case WgError::WrongKey: return "WrongKey";
    case WgError::InvalidTai64nTimestamp: return "InvalidTai64nTimestamp";
    case WgError::WrongTai64nTimestamp: return "WrongTai64nTimestamp";
    case WgError::InvalidMac: return "InvalidMac";
    case WgError::InvalidAeadTag: return "InvalidAeadTag";
    case WgError::InvalidCounter: return "InvalidCounter";
    case WgError::DuplicateCounter: return "DuplicateCounter";
    case WgError::InvalidPacket: return "InvalidPacket";
    case WgError::NoCurrentSession: return "NoCurrentSession";
    case WgError::ConnectionExpired: return "ConnectionExpired";
    case WgError::UnderLoad: return "UnderLoad";
  }
  // Reached only by a value that matches no case; leaving out a default lets the compiler warn
  // about a missing enumerator.
  return "Unknown";
}

}  // namespace hv::wg
