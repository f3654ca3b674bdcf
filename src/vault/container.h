// The vault container: the one encrypted format of the program, used by the vault file, its
// backups, sealed exports and the sync blob.
//
//   offset 0  "ZARVAULT" (8 bytes)   offset 8  version 1
//   offset 9  Argon2id salt (16)     offset 25 AES-GCM nonce (12)
//   offset 37 AES-256-GCM ciphertext of the compact JSON document, then its 16-byte tag
//
// The header is not authenticated (no associated data): a changed salt, nonce or
// ciphertext shows only as a failed decryption. The key is Argon2id (version 0x13, 64 MiB,
// 3 passes, 4 lanes, 32 bytes) over the password's UTF-8 bytes exactly as given.
//
// These functions hold no state and read no files. Every one that derives a key blocks for
// the derivation (half a second or more, 64 MiB): coroutines call them through run_blocking.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "lib/app_error.h"
#include "lib/encoding.h"
#include "lib/json.h"
#include "vault/vault_state.h"

namespace hv {

constexpr std::string_view kVaultMagic = "ZARVAULT";
inline constexpr std::uint8_t kVaultVersion = 1;
inline constexpr std::size_t kVaultNonceSize = 12;
inline constexpr std::size_t kVaultTagSize = 16;
inline constexpr std::size_t kVaultHeaderSize = 8 + 1 + VaultKey::kSaltSize + kVaultNonceSize;  // 37

template <class Document>
struct BasicOpenedVault {
  Document document;
  VaultKey key;  // derived from the password and the header's salt
};
using OpenedVault = BasicOpenedVault<Json>;
// The document as a command answers it: an OrderedJson, members in byte order.
using OpenedVaultAnswer = BasicOpenedVault<OrderedJson>;

// Argon2id with the format's fixed parameters. Fails with "Key derivation failed: {}" when
// the hashing library refuses its input.
AppResult<VaultKey> derive_vault_key(std::string_view password, std::span<const std::uint8_t, VaultKey::kSaltSize> salt);
// A key under a fresh random salt.
AppResult<VaultKey> derive_vault_key_new_salt(std::string_view password);

// Seals the document (compact, members in byte order at every depth) under the key, with a
// fresh nonce. The serialised plaintext grows through the wiping allocator and is wiped.
AppResult<Bytes> seal_vault(const Json& document, const VaultKey& key);

// Opens a container with a password. Checks length and magic, then the version (before any
// derivation), derives, decrypts, parses; the plaintext is wiped on every path.
AppResult<OpenedVault> open_vault(std::span<const std::uint8_t> container, std::string_view password);
// The same, with the document read straight into the form a command answers with
// (jr::parse_sorted), so that unlocking builds no second copy of it.
AppResult<OpenedVaultAnswer> open_vault_answer(std::span<const std::uint8_t> container, std::string_view password);

// For configuration sync: seal under a fresh salt, and open without a lock-out count,
// every failure reported as the one "remote-password-mismatch: ..." sentence.
AppResult<Bytes> seal_vault_with_password(const Json& document, std::string_view password);
AppResult<Json> open_remote_vault(std::span<const std::uint8_t> container, std::string_view password);

}  // namespace hv
