/*
 * Turns a JSON document into one encrypted byte string and back. Sealing serialises the document,
 * encrypts it under a key derived beforehand, and puts header, ciphertext and tag into one buffer.
 * Opening checks the header, derives the key again from the password and the stored salt,
 * decrypts, and parses once the tag has matched. A VaultKey carries its salt along, so whoever
 * holds one can seal again without the password, and the result still opens with that password.
 */
#include "vault/container.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

#include <argon2.h>
#include <sys/mman.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "lib/json_reader.h"
#include "lib/json_secure.h"

namespace hv {

namespace {

// These costs are not stored in the container. Changing one gives another key for the same
// password and salt, so existing version 1 files would fail to open as if the password were wrong.
constexpr std::uint32_t kTimeCost = 3;
constexpr std::uint32_t kMemoryKiB = 65536;
constexpr std::uint32_t kLanes = 4;

// Frees the context on each early return too; OpenSSL erases the key material in it as it does so.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP takes int lengths: feed larger buffers in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// `out` needs room for n bytes and `tag` for kVaultTagSize. On false, `out` may be partly written.
// A nonce must not be used twice with the same key, or GCM loses its protection.
bool gcm_encrypt(const VaultKey& key, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n,
                 std::uint8_t* out, std::uint8_t* tag) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  // This call picks the cipher alone. Key and nonce follow once the nonce length is set, because
  // that length decides how many bytes are read from `nonce`.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kVaultNonceSize), nullptr) != 1)
    return false;
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.key.data(), nonce) != 1) return false;
  std::size_t done = 0;
  // 2.5 GiB goes through as 1, 1 and 0.5 GiB. GCM puts out as many bytes as it takes in, so `done`
  // is the offset into both buffers. With n = 0 the loop is skipped and a tag is still made.
  while (done < n) {
    std::size_t len = std::min(kChunk, n - done);
    int outl = 0;
    if (EVP_EncryptUpdate(ctx.get(), out + done, &outl, in + done, static_cast<int>(len)) != 1) return false;
    done += static_cast<std::size_t>(outl);
  }
  int fin = 0;
  // GCM has no padding, so this adds no bytes; it completes the tag, which can be fetched only
  // afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), out + done, &fin) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kVaultTagSize), tag) == 1;
}

// Plaintext reaches `out` before it has been authenticated. Only a true result vouches for it; on
// false the caller must not use what was written.
bool gcm_decrypt(const VaultKey& key, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n,
                 const std::uint8_t* tag, std::uint8_t* out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kVaultNonceSize), nullptr) != 1)
    return false;
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.key.data(), nonce) != 1) return false;
  std::size_t done = 0;
  while (done < n) {
    std::size_t len = std::min(kChunk, n - done);
    int outl = 0;
    if (EVP_DecryptUpdate(ctx.get(), out + done, &outl, in + done, static_cast<int>(len)) != 1) return false;
    done += static_cast<std::size_t>(outl);
  }
  // The expected tag has to be in place before the final call, which does the comparison. The cast
  // is there because the control call takes a non-const pointer; the tag is just copied from.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kVaultTagSize),
                          const_cast<std::uint8_t*>(tag)) != 1)
    return false;
  int fin = 0;
  return EVP_DecryptFinal_ex(ctx.get(), out + done, &fin) == 1;
}

// The reader's description of a fault in decrypted text, without the text itself: the
// reader quotes the token it stopped at ("; last read: '...'"), which here is vault content.
std::string without_quoted_text(std::string reason) {
  constexpr std::string_view kQuote = "; last read: '";
  auto at = reason.find(kQuote);
  if (at == std::string::npos) return reason;
  std::string rest;
  constexpr std::string_view kExpected = "'; expected ";
  // Searched from the end, since the quoted text may itself contain this marker. "bad; last read:
  // 'abc'; expected ','" becomes "bad; expected ','": e + 1 skips the closing quote. Without the
  // marker, everything from the quote on is dropped.
  if (auto e = reason.rfind(kExpected); e != std::string::npos && e >= at + kQuote.size() - 1)
    rest = reason.substr(e + 1);
  reason.erase(at);
  return reason + rest;
}

}  // namespace

namespace {

// Argon2's 64 MiB get a mapping of their own, aligned to and marked for huge pages: filling
// it then takes a few dozen page faults instead of 16,384, which cost about a fifth of the
// derivation. Where the system has no huge pages to give, it is an ordinary mapping. The
// library clears the memory before it hands it back (its default), and unmapped pages
// return to the kernel, never to our heap.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

int map_derivation_memory(std::uint8_t** memory, std::size_t bytes) {
  // One huge page extra guarantees an aligned start inside the mapping. For a start at 0x300000,
  // `aligned` is 0x400000: 1 MiB is cut off in front and 1 MiB behind.
  std::size_t length = bytes + kHugePage;
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  auto start = reinterpret_cast<std::uintptr_t>(p);
  auto aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  // Only [aligned, aligned + bytes) stays mapped, so that the release needs nothing else.
  if (aligned > start) ::munmap(p, aligned - start);
  // `bytes` must be a whole number of pages, as 64 MiB is, because munmap refuses an address that
  // is not page-aligned.
  if (std::size_t tail = start + length - (aligned + bytes)) ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  (void)::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  *memory = reinterpret_cast<std::uint8_t*>(aligned);
  return ARGON2_OK;
}

// Must be given the same size as the allocation, so that exactly the part left mapped is released.
void unmap_derivation_memory(std::uint8_t* memory, std::size_t bytes) { ::munmap(memory, bytes); }

}  // namespace

AppResult<VaultKey> derive_vault_key(std::string_view password, std::span<const std::uint8_t, VaultKey::kSaltSize> salt) {
  VaultKey out;
  std::copy(salt.begin(), salt.end(), out.salt.begin());
  // What argon2id_hash_raw sets up, with the memory above.
  int rc = ARGON2_PWD_TOO_LONG;
  // pwdlen has 32 bits. Without this check a password of 4 GiB + 3 bytes would be hashed as its
  // first 3 bytes; here rc keeps its initial error instead.
  if (password.size() <= UINT32_MAX) {
    // Zeroed, so the optional secret and associated data are absent, which Argon2 accepts.
    argon2_context ctx{};
    ctx.out = out.key.data();
    ctx.outlen = static_cast<std::uint32_t>(out.key.size());
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = kTimeCost;
    ctx.m_cost = kMemoryKiB;
    ctx.lanes = kLanes;
    // The lane count enters the hash and so changes the key; the thread count affects only the
    // speed.
    ctx.threads = kLanes;
    ctx.version = ARGON2_VERSION_13;
    ctx.allocate_cbk = map_derivation_memory;
    ctx.free_cbk = unmap_derivation_memory;
    // The default flags leave password and salt untouched. A flag to clear the password would
    // overwrite the caller's buffer through the const_cast above.
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    rc = argon2_ctx(&ctx, Argon2_id);
  }
  if (rc != ARGON2_OK) {
    out.clear();
    return unexpected(AppError::vault(fmt::format("Key derivation failed: {}", argon2_error_message(rc))));
  }
  return out;
}

AppResult<VaultKey> derive_vault_key_new_salt(std::string_view password) {
  std::array<std::uint8_t, VaultKey::kSaltSize> salt{};
  random_bytes(salt);
  return derive_vault_key(password, salt);
}

AppResult<Bytes> seal_vault(const Json& document, const VaultKey& key) {
  // The same key seals many times while the vault stays unlocked, so each seal needs its own
  // nonce.
  std::array<std::uint8_t, kVaultNonceSize> nonce{};
  random_bytes(nonce);
  HV_TRY(plain, dump_secure(document));
  // A document of "{}" gives 37 + 2 + 16 = 55 bytes.
  Bytes out(kVaultHeaderSize + plain.size() + kVaultTagSize);
  std::copy(kVaultMagic.begin(), kVaultMagic.end(), out.begin());
  out[8] = kVaultVersion;
  // The salt has to be the one the key was derived with; any other would make the container
  // impossible to open with the password.
  std::copy(key.salt.begin(), key.salt.end(), out.begin() + 9);
  std::copy(nonce.begin(), nonce.end(), out.begin() + 25);
  bool ok = gcm_encrypt(key, nonce.data(), reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(),
                        out.data() + kVaultHeaderSize, out.data() + kVaultHeaderSize + plain.size());
  // Comes before the check of `ok`, so that a failed encryption wipes the plaintext as well.
  wipe(plain);
  if (!ok) return unexpected(AppError::vault("Encryption failed"));
  return out;
}

namespace {

// Checks length and magic, then the version, derives, decrypts and gives the plaintext to
// `read` (text -> Expected<Document, reason>); the plaintext is wiped on every path.
template <class Document, class Read>
AppResult<BasicOpenedVault<Document>> open_container(std::span<const std::uint8_t> container, std::string_view password,
                                                     Read read) {
  // At least 37 bytes means a complete header, so the fixed offsets below stay in bounds. The size
  // is tested first because first(8) needs 8 bytes.
  if (container.size() <= 36 || as_chars(container.first(8)) != kVaultMagic)
    return unexpected(AppError::vault("Not a valid vault file"));
  if (container[8] != kVaultVersion)
    return unexpected(AppError::vault(fmt::format("Unsupported vault version: {}", unsigned{container[8]})));
  HV_TRY(key, derive_vault_key(password, container.subspan<9, VaultKey::kSaltSize>()));
  auto body = container.subspan(kVaultHeaderSize);
  // Containers of 37 to 52 bytes end here: they have a header but no room for a tag, and n would
  // wrap around below zero.
  if (body.size() < kVaultTagSize) return unexpected(AppError::vault("Wrong master password"));
  std::size_t n = body.size() - kVaultTagSize;
  SecureBytes plain(n);
  if (!gcm_decrypt(key, container.data() + 25, body.data(), n, body.data() + n, plain.data()))
    return unexpected(AppError::vault("Wrong master password"));
  // The document `read` returns must own its strings, because the text it was read from is wiped
  // next.
  auto doc = read(as_chars(std::span<const std::uint8_t>(plain.data(), plain.size())));
  wipe(plain.data(), plain.size());
  // Reached only after the tag matched, so the password was right and the decrypted text is what
  // could not be parsed.
  if (!doc) return unexpected(AppError::json(without_quoted_text(std::move(doc).error())));
  return BasicOpenedVault<Document>{std::move(*doc), std::move(key)};
}

}  // namespace

AppResult<OpenedVault> open_vault(std::span<const std::uint8_t> container, std::string_view password) {
  return open_container<Json>(container, password, [](std::string_view text) { return jr::parse(text); });
}

AppResult<OpenedVaultAnswer> open_vault_answer(std::span<const std::uint8_t> container, std::string_view password) {
  return open_container<OrderedJson>(container, password, [](std::string_view text) { return jr::parse_sorted(text); });
}

AppResult<Bytes> seal_vault_with_password(const Json& document, std::string_view password) {
  HV_TRY(key, derive_vault_key_new_salt(password));
  return seal_vault(document, key);
}

// Drops the derived key and returns the document alone; storing it locally takes a derivation of
// its own.
AppResult<Json> open_remote_vault(std::span<const std::uint8_t> container, std::string_view password) {
  auto opened = open_vault(container, password);
  if (!opened)
    return unexpected(AppError::vault(
        "remote-password-mismatch: The vault on the sync server cannot be decrypted with this master password. "
        "It was most likely re-encrypted on another device."));
  return std::move(opened->document);
}

}  // namespace hv
