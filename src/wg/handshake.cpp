// Noise IKpsk2 as WireGuard uses it: message layouts, the chaining key and hash, TAI64N
// stamps, MAC1/MAC2 and cookie replies. Every secret intermediate is wiped when done.
#include "wg/handshake.h"

#include <cstring>

#include "lib/secure_buffer.h"
#include "lib/wire.h"

namespace hv::wg {
namespace {

// Both strings are hashed into the starting chain and hash, so the two ends must agree on them
// byte for byte; a changed character makes every handshake fail to authenticate.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";
constexpr auto kCookieLifetime = std::chrono::seconds(120);

ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
ByteView view(const Bytes32& b) { return {b.data(), b.size()}; }

// The HKDF of the protocol: up to three 32-byte outputs from the chaining key and an input.
void kdf(const Bytes32& key, ByteView input, Bytes32* o1, Bytes32* o2 = nullptr, Bytes32* o3 = nullptr) {
  Secret32 t0, t1, t2;
  // The only read of `key` and `input`, so a caller may pass its chaining key both as `key` and as
  // `o1`, as the calls below do.
  t0.b = hmac_blake2s(key, {input});
  const std::uint8_t one = 1, two = 2, three = 3;
  t1.b = hmac_blake2s(t0.b, {{&one, 1}});
  // Each output feeds the next, so the second is computed even when only the third is wanted.
  if (o2 || o3) t2.b = hmac_blake2s(t0.b, {view(t1.b), {&two, 1}});
  if (o3) *o3 = hmac_blake2s(t0.b, {view(t2.b), {&three, 1}});
  if (o2) *o2 = t2.b;
  *o1 = t1.b;
}

const Bytes32& initial_chain() {
  static const Bytes32 c = blake2s({view(kConstruction)});
  return c;
}
const Bytes32& initial_hash() {
  static const Bytes32 h = blake2s({view(initial_chain()), view(kIdentifier)});
  return h;
}

void mix_hash(Bytes32& h, ByteView data) { h = blake2s({view(h), data}); }

// Writes 8 big-endian bytes of seconds, then 4 of nanoseconds, so that memcmp on two stamps orders
// them by time. Unix second 0 gives 40 00 00 00 00 00 00 0a. Clearing the low 24 bits makes the
// nanoseconds move in steps of 16,777,216, about 16.8 ms.
void tai64n(std::chrono::system_clock::time_point wall, std::uint8_t out[12]) {
  auto since = wall.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::uint64_t s = 0x400000000000000aULL + std::uint64_t(secs.count());
  // The low bits of the nanoseconds are dropped so the stamp does not expose a precise clock.
  std::uint32_t n = std::uint32_t(nanos) & ~std::uint32_t(0xffffff);
  for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = std::uint8_t(n >> (24 - 8 * i));
}

// Adds one to a 12-byte big-endian stamp.
void bump(std::uint8_t stamp[12]) {
  // Carries leftwards while a byte wraps to zero: an ending of 00 ff becomes 01 00, and the loop
  // stops there.
  for (int i = 11; i >= 0; --i)
    if (++stamp[i] != 0) break;
}

}  // namespace

// Every copy wipes its own keys, including the local one left behind when a read method returns.
// The indices travel in clear and need no wiping.
SessionKeys::~SessionKeys() {
  wipe(send.data(), send.size());
  wipe(recv.data(), recv.size());
}

Handshake::Handshake(const Bytes32& private_key, const Bytes32& peer_public, const Bytes32& psk)
    : private_(private_key), peer_public_(peer_public), psk_(psk) {
  // Must come before `own_mac1_key_` is derived, which hashes the public key computed here.
  x25519_public(private_, public_);
  // A peer key of low order gives no shared secret; the handshake then simply never completes.
  if (!x25519(private_, peer_public_, static_shared_)) static_shared_ = {};
  // MAC1 is keyed by the receiver's public key: the peer's for what we send, our own for what we
  // receive.
  peer_mac1_key_ = blake2s({view(kLabelMac1), view(peer_public_)});
  own_mac1_key_ = blake2s({view(kLabelMac1), view(public_)});
  cookie_key_ = blake2s({view(kLabelCookie), view(peer_public_)});
}

Handshake::~Handshake() {
  abandon();
  wipe(private_.data(), private_.size());
  wipe(psk_.data(), psk_.size());
  wipe(static_shared_.data(), static_shared_.size());
}

void Handshake::abandon() { pending_.reset(); }

// The message ends in MAC1 and MAC2, 16 bytes each, and everything before them must be final. In a
// 148-byte initiation MAC1 covers bytes 0 to 115 and sits at 116; MAC2 covers 0 to 131, MAC1
// included, and sits at 132, so MAC1 is written first.
void Handshake::add_macs(std::span<std::uint8_t> msg, Clock::time_point now) {
  std::size_t n = msg.size();
  // Kept because `read_cookie` needs it to authenticate a reply to this very message.
  last_mac1_ = blake2s_mac(view(peer_mac1_key_), msg.first(n - 32));
  sent_mac1_ = true;
  std::memcpy(msg.data() + n - 32, last_mac1_.data(), 16);
  if (cookie_ && now - cookie_received_ < kCookieLifetime) {
    Bytes16 mac2 = blake2s_mac({cookie_->data(), cookie_->size()}, msg.first(n - 16));
    std::memcpy(msg.data() + n - 16, mac2.data(), 16);
  } else {
    std::memset(msg.data() + n - 16, 0, 16);
  }
}

// Needs at least 32 bytes, or the subtraction wraps; both callers check the exact size first.
bool Handshake::mac1_valid(ByteView msg) const {
  Bytes16 want = blake2s_mac(view(own_mac1_key_), msg.first(msg.size() - 32));
  return equal_ct({want.data(), 16}, msg.subspan(msg.size() - 32, 16));
}

WgDone Handshake::write_initiation(std::uint32_t local_index, std::chrono::system_clock::time_point wall,
                                   Clock::time_point now, std::span<std::uint8_t> out) {
  if (out.size() < kInitiationSize) return unexpected(WgError::DestinationBufferTooSmall);
  // The earlier handshake goes at once, so a failure below leaves none in flight.
  abandon();
  Pending p;
  p.local_index = local_index;
  p.chain = initial_chain();
  p.hash = initial_hash();
  // The responder's static key opens the transcript: the peer's here, our own in
  // `read_initiation`.
  mix_hash(p.hash, view(peer_public_));
  x25519_generate(p.ephemeral.b);

  std::uint8_t* m = out.data();
  std::memset(m, 0, kInitiationSize);
  m[0] = kTypeInitiation;
  store_le32(m + 4, local_index);
  Bytes32 epub{};
  x25519_public(p.ephemeral.b, epub);
  std::memcpy(m + 8, epub.data(), 32);
  kdf(p.chain.b, view(epub), &p.chain.b);
  mix_hash(p.hash, view(epub));

  Secret32 k, dh;
  if (!x25519(p.ephemeral.b, peer_public_, dh.b)) return unexpected(WgError::WrongKey);
  kdf(p.chain.b, view(dh.b), &p.chain.b, &k.b);
  // Seals our 32-byte public key into 48 bytes, 40 to 87. Nonce 0 is not reused under one key,
  // since the kdf yields a new `k` before the next seal. The hash is the associated data, so the
  // ciphertext is mixed in only afterwards, and the reader must keep that order.
  aead_seal(k.b, 0, view(public_), view(p.hash), m + 40);
  mix_hash(p.hash, {m + 40, 48});

  kdf(p.chain.b, view(static_shared_), &p.chain.b, &k.b);
  std::uint8_t stamp[12];
  tai64n(wall, stamp);
  // Stamps must grow strictly, or the peer takes a quick second initiation for a replay.
  if (std::memcmp(stamp, last_timestamp_sent_, 12) <= 0) {
    // Reached when two initiations fall in the same 16.8 ms step or the wall clock went back. The
    // last stamp plus one is used, so nanosecond bytes 10 00 00 00 become 10 00 00 01.
    std::memcpy(stamp, last_timestamp_sent_, 12);
    bump(stamp);
  }
  std::memcpy(last_timestamp_sent_, stamp, 12);
  aead_seal(k.b, 0, {stamp, 12}, view(p.hash), m + 88);
  mix_hash(p.hash, {m + 88, 28});

  add_macs(out.first(kInitiationSize), now);
  // Stored only once the whole message is written, so `in_flight` is not true for a half-built
  // one.
  pending_ = std::move(p);
  return {};
}

WgExpected<SessionKeys> Handshake::read_response(ByteView msg) {
  if (msg.size() != kResponseSize) return unexpected(WgError::IncorrectPacketLength);
  if (!mac1_valid(msg)) return unexpected(WgError::InvalidMac);
  std::uint32_t sender = load_le32(msg.data() + 4);
  std::uint32_t receiver = load_le32(msg.data() + 8);
  if (!pending_) return unexpected(WgError::UnexpectedPacket);
  if (receiver != pending_->local_index) return unexpected(WgError::WrongIndex);

  // The chaining key is secret from the first DH on, and wiped on every way out.
  Secret32 chain = pending_->chain;
  // Working on copies leaves `pending_` untouched when a check fails, so a bad response does not
  // end the handshake and a genuine one can still complete it.
  Bytes32 hash = pending_->hash;
  Bytes32 epub_r{};
  std::memcpy(epub_r.data(), msg.data() + 12, 32);
  kdf(chain.b, view(epub_r), &chain.b);
  mix_hash(hash, view(epub_r));
  Secret32 dh, tau, k;
  // First ephemeral with ephemeral, then our static with their ephemeral; `read_initiation` mixes
  // the same two secrets in the same order from its side.
  if (!x25519(pending_->ephemeral.b, epub_r, dh.b)) return unexpected(WgError::WrongKey);
  kdf(chain.b, view(dh.b), &chain.b);
  if (!x25519(private_, epub_r, dh.b)) return unexpected(WgError::WrongKey);
  kdf(chain.b, view(dh.b), &chain.b);
  kdf(chain.b, view(psk_), &chain.b, &tau.b, &k.b);
  mix_hash(hash, view(tau.b));
  // The payload is empty, so the 16 bytes opened are all tag; the buffer only supplies a valid
  // pointer.
  std::uint8_t empty[1];
  if (!aead_open(k.b, 0, msg.subspan(44, 16), view(hash), empty)) return unexpected(WgError::InvalidAeadTag);
  SessionKeys keys;
  // The initiator sends with the first output and receives with the second; the responder takes
  // them the other way round.
  kdf(chain.b, {}, &keys.send, &keys.recv);
  keys.local_index = pending_->local_index;
  keys.remote_index = sender;
  keys.initiator = true;
  // A response is used once: a repeat finds nothing pending and gets UnexpectedPacket.
  abandon();
  return keys;
}

WgExpected<SessionKeys> Handshake::read_initiation(ByteView msg, std::uint32_t local_index, Clock::time_point now,
                                                   std::span<std::uint8_t> out) {
  if (msg.size() != kInitiationSize) return unexpected(WgError::IncorrectPacketLength);
  if (out.size() < kResponseSize) return unexpected(WgError::DestinationBufferTooSmall);
  if (!mac1_valid(msg)) return unexpected(WgError::InvalidMac);
  std::uint32_t sender = load_le32(msg.data() + 4);

  Secret32 chain = initial_chain();
  Bytes32 hash = initial_hash();
  mix_hash(hash, view(public_));
  Bytes32 epub_i{};
  std::memcpy(epub_i.data(), msg.data() + 8, 32);
  kdf(chain.b, view(epub_i), &chain.b);
  mix_hash(hash, view(epub_i));
  Secret32 dh, k, tau;
  if (!x25519(private_, epub_i, dh.b)) return unexpected(WgError::WrongKey);
  kdf(chain.b, view(dh.b), &chain.b, &k.b);
  Bytes32 their_static{};
  if (!aead_open(k.b, 0, msg.subspan(40, 48), view(hash), their_static.data()))
    return unexpected(WgError::InvalidAeadTag);
  // Decryption only shows which static key the sender claims; this holds it to the one configured
  // peer.
  if (!equal_ct(view(their_static), view(peer_public_))) return unexpected(WgError::WrongKey);
  mix_hash(hash, msg.subspan(40, 48));
  kdf(chain.b, view(static_shared_), &chain.b, &k.b);
  std::uint8_t stamp[12];
  if (!aead_open(k.b, 0, msg.subspan(88, 28), view(hash), stamp)) return unexpected(WgError::InvalidAeadTag);
  // A stamp no newer than the last accepted one is a replayed initiation.
  if (seen_timestamp_ && std::memcmp(stamp, last_timestamp_seen_, 12) <= 0)
    return unexpected(WgError::WrongTai64nTimestamp);
  mix_hash(hash, msg.subspan(88, 28));

  // Our response.
  Secret32 eph;
  x25519_generate(eph.b);
  Bytes32 epub_r{};
  x25519_public(eph.b, epub_r);
  std::uint8_t* m = out.data();
  std::memset(m, 0, kResponseSize);
  m[0] = kTypeResponse;
  store_le32(m + 4, local_index);
  store_le32(m + 8, sender);
  std::memcpy(m + 12, epub_r.data(), 32);
  kdf(chain.b, view(epub_r), &chain.b);
  mix_hash(hash, view(epub_r));
  // The DH calls can still fail here, with part of the response already in `out`; the caller must
  // send it only on success.
  if (!x25519(eph.b, epub_i, dh.b)) return unexpected(WgError::WrongKey);
  kdf(chain.b, view(dh.b), &chain.b);
  if (!x25519(eph.b, peer_public_, dh.b)) return unexpected(WgError::WrongKey);
  kdf(chain.b, view(dh.b), &chain.b);
  kdf(chain.b, view(psk_), &chain.b, &tau.b, &k.b);
  mix_hash(hash, view(tau.b));
  aead_seal(k.b, 0, {}, view(hash), m + 44);
  add_macs(out.first(kResponseSize), now);

  // Recorded only now, so an initiation that failed earlier does not raise the bar for later
  // stamps.
  std::memcpy(last_timestamp_seen_, stamp, 12);
  seen_timestamp_ = true;
  SessionKeys keys;
  kdf(chain.b, {}, &keys.recv, &keys.send);
  keys.local_index = local_index;
  keys.remote_index = sender;
  keys.initiator = false;
  return keys;
}

WgDone Handshake::read_cookie(ByteView msg, Clock::time_point now) {
  if (msg.size() != kCookieSize) return unexpected(WgError::IncorrectPacketLength);
  if (!sent_mac1_) return unexpected(WgError::UnexpectedPacket);
  std::uint32_t receiver = load_le32(msg.data() + 4);
  // Accepted only while our own initiation is pending, and only under its index.
  if (!pending_ || receiver != pending_->local_index) return unexpected(WgError::WrongIndex);
  Bytes24 nonce{};
  std::memcpy(nonce.data(), msg.data() + 8, 24);
  Bytes16 cookie{};
  // The associated data is the MAC1 we last sent, so a reply to an older message does not open.
  // The 32 sealed bytes are a 16-byte cookie and its tag.
  if (!xaead_open(cookie_key_, nonce, msg.subspan(32, 32), {last_mac1_.data(), 16}, cookie.data()))
    return unexpected(WgError::InvalidAeadTag);
  cookie_ = cookie;
  // The 120-second lifetime that `add_macs` checks counts from receipt, on the steady clock.
  cookie_received_ = now;
  return {};
}

}  // namespace hv::wg
