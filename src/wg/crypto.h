// The cryptographic primitives of the WireGuard protocol: X25519, BLAKE2s (plain, keyed and
// as HMAC), ChaCha20-Poly1305 for handshake and transport messages, and XChaCha20-Poly1305
// for cookie replies. OpenSSL 3 provides all but the last, which comes from libsodium.
// Inputs and outputs are fixed-size byte arrays so that a wrong length cannot compile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "lib/secure_buffer.h"

namespace hv::wg {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes24 = std::array<std::uint8_t, 24>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kAeadTag = 16;

// 32 bytes of key material that leave no copy behind: every copy wipes itself when it goes,
// and a move wipes what it moved from (a plain array's move is a copy, and the source would
// otherwise keep the key until its memory is reused).
struct Secret32 {
  Bytes32 b{};

  Secret32() = default;
  Secret32(const Bytes32& v) : b(v) {}  // implicit: a key assigned from an array reads as one
  Secret32(const Secret32&) = default;
  Secret32(Secret32&& o) noexcept : b(o.b) { o.clear(); }
  Secret32& operator=(const Secret32&) = default;
  Secret32& operator=(Secret32&& o) noexcept {
    if (this != &o) {
      b = o.b;
      o.clear();
    }
    return *this;
  }
  ~Secret32() { clear(); }
  void clear() { wipe(b.data(), b.size()); }
};

// The public key of a private key (clamped the X25519 way).
bool x25519_public(const Bytes32& priv, Bytes32& pub);
// The shared secret; false when the peer's key is of low order (an all-zero result).
bool x25519(const Bytes32& priv, const Bytes32& pub, Bytes32& out);
// A fresh private key from the system's random source.
void x25519_generate(Bytes32& priv);

// BLAKE2s-256 of the concatenation of `parts`.
Bytes32 blake2s(std::initializer_list<ByteView> parts);
// Keyed BLAKE2s with a 16-byte digest (the MAC of handshake messages).
Bytes16 blake2s_mac(ByteView key, ByteView data);
// HMAC with BLAKE2s-256 over the concatenation of `parts`.
Bytes32 hmac_blake2s(const Bytes32& key, std::initializer_list<ByteView> parts);

// ChaCha20-Poly1305 with the nonce 32 zero bits then the 64-bit counter, little-endian.
// `out` holds plain.size() + 16 bytes (seal) or cipher.size() - 16 bytes (open).
bool aead_seal(const Bytes32& key, std::uint64_t counter, ByteView plain, ByteView ad, std::uint8_t* out);
bool aead_open(const Bytes32& key, std::uint64_t counter, ByteView cipher, ByteView ad, std::uint8_t* out);

// XChaCha20-Poly1305 with a 24-byte nonce.
bool xaead_seal(const Bytes32& key, const Bytes24& nonce, ByteView plain, ByteView ad, std::uint8_t* out);
bool xaead_open(const Bytes32& key, const Bytes24& nonce, ByteView cipher, ByteView ad, std::uint8_t* out);

// Constant-time comparison.
bool equal_ct(ByteView a, ByteView b);

}  // namespace hv::wg
