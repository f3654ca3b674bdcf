// bcrypt_pbkdf on a Blowfish of its own: the cipher's rounds, the "expensive" key
// schedule of bcrypt (key and salt mixed into the subkeys and S-boxes) and the derivation
// loop over 32-byte blocks. Every intermediate value is wiped before it is released.
#include "ssh/bcrypt_pbkdf.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <openssl/sha.h>

#include "ssh/blowfish_init.h"
#include "lib/secure_buffer.h"

namespace hv {
namespace {

struct Blowfish {
  std::uint32_t p[18];
  std::uint32_t s[4][256];

  Blowfish() {
    std::memcpy(p, blowfish_init::kP, sizeof p);
    std::memcpy(s, blowfish_init::kS, sizeof s);
  }
  ~Blowfish() { wipe(this, sizeof *this); }
  Blowfish(const Blowfish&) = delete;
  Blowfish& operator=(const Blowfish&) = delete;

  std::uint32_t f(std::uint32_t x) const {
    return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) + s[3][x & 0xff];
  }

  void encrypt(std::uint32_t& l, std::uint32_t& r) const {
    std::uint32_t xl = l ^ p[0], xr = r;
    for (int i = 1; i <= 16; i += 2) {
      xr ^= f(xl) ^ p[i];
      xl ^= f(xr) ^ p[i + 1];
    }
    l = xr ^ p[17];
    r = xl;
  }

  // The next big-endian word of `data`, read cyclically from `pos`.
  static std::uint32_t stream_word(std::span<const std::uint8_t> data, std::size_t& pos) {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos >= data.size()) pos = 0;
      w = (w << 8) | data[pos++];
    }
    return w;
  }

  // The key schedule with the key XORed into the subkeys and, when `salt` is not empty,
  // the salt XORed into every block before it is encrypted into the state.
  void expand(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> key) {
    std::size_t kpos = 0;
    for (auto& w : p) w ^= stream_word(key, kpos);
    std::size_t spos = 0;
    std::uint32_t l = 0, r = 0;
    auto next = [&](std::uint32_t& a, std::uint32_t& b) {
      if (!salt.empty()) {
        l ^= stream_word(salt, spos);
        r ^= stream_word(salt, spos);
      }
      encrypt(l, r);
      a = l;
      b = r;
    };
    for (int i = 0; i < 18; i += 2) next(p[i], p[i + 1]);
    for (auto& box : s)
      for (int k = 0; k < 256; k += 2) next(box[k], box[k + 1]);
  }
};

constexpr std::size_t kHashBytes = 32;

// One bcrypt hash of the two SHA-512 digests: the costly schedule, then 64 encryptions
// of a fixed text, written out as little-endian words.
void bcrypt_hash(const std::uint8_t (&sha_pass)[64], const std::uint8_t (&sha_salt)[64], std::uint8_t (&out)[kHashBytes]) {
  Blowfish bf;
  std::span<const std::uint8_t> pass(sha_pass), salt(sha_salt);
  bf.expand(salt, pass);
  for (int i = 0; i < 64; ++i) {
    bf.expand({}, salt);
    bf.expand({}, pass);
  }
  static constexpr char kText[] = "OxychromaticBlowfishSwatDynamite";
  std::uint32_t words[8];
  std::size_t pos = 0;
  for (auto& w : words) w = Blowfish::stream_word({reinterpret_cast<const std::uint8_t*>(kText), 32}, pos);
  for (int i = 0; i < 64; ++i)
    for (int b = 0; b < 8; b += 2) bf.encrypt(words[b], words[b + 1]);
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<std::uint8_t>(words[i] >> (8 * k));
  wipe(words, sizeof words);
}

}  // namespace

bool bcrypt_pbkdf(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
                  std::uint32_t rounds, std::span<std::uint8_t> out) {
  if (rounds < 1 || passphrase.empty() || salt.empty() || out.empty() || out.size() > kHashBytes * kHashBytes) return false;
  // Output byte i of block `count` goes to i * stride + count, so the blocks interleave.
  const std::size_t stride = (out.size() + kHashBytes - 1) / kHashBytes;
  const std::size_t per_block = (out.size() + stride - 1) / stride;

  std::uint8_t sha_pass[64], sha_salt[64], block[kHashBytes], acc[kHashBytes];
  SHA512(passphrase.data(), passphrase.size(), sha_pass);
  SecureBytes counted(salt.begin(), salt.end());
  counted.resize(salt.size() + 4);
  std::size_t left = out.size();
  for (std::uint32_t count = 1; left > 0; ++count) {
    for (int k = 0; k < 4; ++k) counted[salt.size() + k] = static_cast<std::uint8_t>(count >> (24 - 8 * k));
    SHA512(counted.data(), counted.size(), sha_salt);
    bcrypt_hash(sha_pass, sha_salt, block);
    std::memcpy(acc, block, sizeof acc);
    for (std::uint32_t r = 1; r < rounds; ++r) {
      SHA512(block, sizeof block, sha_salt);
      bcrypt_hash(sha_pass, sha_salt, block);
      for (std::size_t i = 0; i < kHashBytes; ++i) acc[i] ^= block[i];
    }
    std::size_t taken = 0;
    for (; taken < std::min(per_block, left); ++taken) {
      std::size_t dest = taken * stride + (count - 1);
      if (dest >= out.size()) break;
      out[dest] = acc[taken];
    }
    left -= taken;
  }
  wipe(sha_pass, sizeof sha_pass);
  wipe(sha_salt, sizeof sha_salt);
  wipe(block, sizeof block);
  wipe(acc, sizeof acc);
  return true;
}

}  // namespace hv
