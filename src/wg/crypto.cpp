// WireGuard primitives on OpenSSL 3 (X25519, BLAKE2s, ChaCha20-Poly1305) and libsodium
// (XChaCha20-Poly1305). Algorithm objects are fetched once; cipher contexts are reused per
// thread, since the transport seals and opens one per packet.
#include "wg/crypto.h"

#include <cstdlib>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include "lib/encoding.h"
#include "lib/secure_buffer.h"

namespace hv::wg {
namespace {

EVP_MD* blake2s_md() {
  // A function-local static is initialised once even when threads race for it. The object is
  // shared from then on and kept for the life of the process, so callers must not free it.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}
EVP_MAC* mac_algorithm(const char* name) {
  // Two names only; each fetched once.
  static EVP_MAC* blake = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  static EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // Any name but "HMAC" selects keyed BLAKE2s. The first call fetches both, whichever is asked
  // for.
  return std::strcmp(name, "HMAC") == 0 ? hmac : blake;
}
EVP_CIPHER* chacha() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

// Owns its context and frees it when the thread ends. It must not be copied, or two destructors
// would free the same context.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};
// aead_seal and aead_open share this one context on a thread. Each sets cipher, key and nonce anew
// before using it, so nothing carries over from an earlier message, even one that failed halfway.
// The pointer must not be passed to another thread.
EVP_CIPHER_CTX* thread_cipher_ctx() {
  thread_local CipherCtx c;
  return c.ctx;
}

// The caller owns the result and frees it; null means OpenSSL refused.
EVP_PKEY* x25519_key(const Bytes32& priv) {
  return EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
}

// Counter 0x0102 gives nonce[4] = 0x02 and nonce[5] = 0x01, the rest zero. The nonce depends on
// the counter alone, so a counter must never be used twice to seal under the same key.
void nonce_of(std::uint64_t counter, std::uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = std::uint8_t(counter >> (8 * i));
}

}  // namespace

bool x25519_public(const Bytes32& priv, Bytes32& pub) {
  EVP_PKEY* k = x25519_key(priv);
  if (!k) return false;
  // Goes in as the room in `pub` and comes back as the bytes written, hence the second test.
  std::size_t len = pub.size();
  bool ok = EVP_PKEY_get_raw_public_key(k, pub.data(), &len) == 1 && len == pub.size();
  EVP_PKEY_free(k);
  return ok;
}

bool x25519(const Bytes32& priv, const Bytes32& pub, Bytes32& out) {
  EVP_PKEY* mine = x25519_key(priv);
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  bool ok = false;
  if (mine && theirs) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr);
    std::size_t len = out.size();
    // OpenSSL refuses an all-zero shared secret, which is what a low-order point gives.
    ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs) == 1 &&
         EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size();
    EVP_PKEY_CTX_free(ctx);
  }
  // Either key may be null here, when only one of the two could be made; EVP_PKEY_free accepts
  // null.
  EVP_PKEY_free(mine);
  EVP_PKEY_free(theirs);
  // A failed derivation leaves zeros in `out`, so callers must go by the return value and not use
  // the bytes as a key.
  if (!ok) wipe(out.data(), out.size());
  return ok;
}

// Any 32 random bytes will do: X25519 clamps the scalar when it uses it, so the stored key stays
// unclamped.
void x25519_generate(Bytes32& priv) { random_bytes(priv); }

// Nothing marks where one part ends: {"ab", "c"} and {"abc"} hash alike, so callers must keep the
// boundaries unambiguous themselves.
Bytes32 blake2s(std::initializer_list<ByteView> parts) {
  Bytes32 out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  EVP_DigestInit_ex2(ctx, blake2s_md(), nullptr);
  for (auto p : parts)
    if (!p.empty()) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

Bytes16 blake2s_mac(ByteView key, ByteView data) {
  Bytes16 out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac_algorithm("BLAKE2SMAC"));
  std::size_t size = out.size();
  // Without this size the MAC would be 32 bytes, too long for `out`. The length is an input to
  // BLAKE2s, so the result is not the first half of the 32-byte MAC. The parameter points at
  // `size`, which must live until the init call.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, data.data(), data.size());
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

Bytes32 hmac_blake2s(const Bytes32& key, std::initializer_list<ByteView> parts) {
  Bytes32 out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac_algorithm("HMAC"));
  // A writable array because the OpenSSL parameter takes a plain char pointer; the length 0 makes
  // it measure the string itself.
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  for (auto p : parts)
    if (!p.empty()) EVP_MAC_update(ctx, p.data(), p.size());
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

// Writes the ciphertext, as long as the plaintext, then the tag: 100 bytes fill out[0] to out[99]
// and the tag out[100] to out[115]. An empty message gives the tag alone.
bool aead_seal(const Bytes32& key, std::uint64_t counter, ByteView plain, ByteView ad, std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = thread_cipher_ctx();
  std::uint8_t nonce[12];
  nonce_of(counter, nonce);
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx, chacha(), key.data(), nonce, nullptr) != 1) return false;
  // A null output pointer tells OpenSSL that these bytes are only authenticated, not encrypted.
  if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), int(ad.size())) != 1) return false;
  if (!plain.empty() && EVP_EncryptUpdate(ctx, out, &len, plain.data(), int(plain.size())) != 1) return false;
  if (EVP_EncryptFinal_ex(ctx, out + plain.size(), &len) != 1) return false;
  // The tag exists only after the final step, so this must come last.
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kAeadTag), out + plain.size()) == 1;
}

bool aead_open(const Bytes32& key, std::uint64_t counter, ByteView cipher, ByteView ad, std::uint8_t* out) {
  // Must precede the subtraction below, which would wrap round to a huge length.
  if (cipher.size() < kAeadTag) return false;
  EVP_CIPHER_CTX* ctx = thread_cipher_ctx();
  std::uint8_t nonce[12];
  nonce_of(counter, nonce);
  std::size_t n = cipher.size() - kAeadTag;
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx, chacha(), key.data(), nonce, nullptr) != 1) return false;
  if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), int(ad.size())) != 1) return false;
  // The plaintext reaches `out` before the tag is checked, so nothing may read it until this
  // function returns true.
  if (n && EVP_DecryptUpdate(ctx, out, &len, cipher.data(), int(n)) != 1) return false;
  std::uint8_t tag[kAeadTag];
  std::memcpy(tag, cipher.data() + n, kAeadTag);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kAeadTag), tag) != 1) return false;
  // The final step is what compares the tag.
  if (EVP_DecryptFinal_ex(ctx, out + n, &len) == 1) return true;
  wipe(out, n);  // nothing of a forged message is handed on
  return false;
}

namespace {
bool sodium_ready() {
  // sodium_init gives 0 the first time and 1 if the library was already set up; only a negative
  // result is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}
}  // namespace

// The nonce comes from the caller, who must not repeat it under one key. The tag follows the
// ciphertext in `out`, as in aead_seal.
bool xaead_seal(const Bytes32& key, const Bytes24& nonce, ByteView plain, ByteView ad, std::uint8_t* out) {
  unsigned long long len = 0;
  if (!sodium_ready()) return false;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), ad.data(), ad.size(),
                                                    nullptr, nonce.data(), key.data()) == 0;
}

// Needs no length test of its own, since libsodium refuses input shorter than a tag. It also
// checks the tag before it decrypts.
bool xaead_open(const Bytes32& key, const Bytes24& nonce, ByteView cipher, ByteView ad, std::uint8_t* out) {
  unsigned long long len = 0;
  if (!sodium_ready()) return false;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, cipher.data(), cipher.size(), ad.data(),
                                                    ad.size(), nonce.data(), key.data()) == 0;
}

// The size test comes first because CRYPTO_memcmp reads the same number of bytes from both. Only
// the contents are compared in constant time; a difference in length shows at once.
bool equal_ct(ByteView a, ByteView b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }


}  // namespace hv::wg
