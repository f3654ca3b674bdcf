// The OpenSSH private-key format ("openssh-key-v1" in its PEM armour): reading any key type
// whose layout is known (public blob, algorithm, comment, the private fields), decrypting
// with bcrypt_pbkdf and AES (CTR, CBC or GCM), and writing a key unprotected or protected
// with "aes256-ctr" and "bcrypt". Login and the key commands both read keys through
// `decode_private_key` (ssh/private_key.h), which hands OpenSSH texts to this codec.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/encoding.h"
#include "lib/expected.h"
#include "lib/secure_buffer.h"

namespace hv {

constexpr std::string_view kOpensshKeyBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpensshKeyEnd = "-----END OPENSSH PRIVATE KEY-----";

// ssh-keygen writes 16 rounds and users raise it to a few hundred at most; a key file that
// asks for more than this is refused before any work, since each round costs about as much
// as a whole bcrypt password hash and a hostile file could ask for billions.
inline constexpr std::uint32_t kMaxBcryptRounds = 2048;
// What key_generate writes.
inline constexpr std::uint32_t kDefaultBcryptRounds = 16;

// Why a key text could not be decoded. `description` says what was wrong for `Unreadable`.
struct KeyDecodeError {
  enum class Kind { PassphraseRequired, WrongPassphrase, Unreadable };
  Kind kind;
  std::string description;
};

struct OpensshPrivateKey {
  Bytes public_blob;
  std::string algorithm;       // the key type as the key states it
  std::string comment;         // as stored; empty when it has none
  SecureBytes private_fields;  // the key type and its private fields, as in the key section
  bool encrypted = false;      // protected by a passphrase
};

// Whether the text holds the OpenSSH begin marker (and so is this codec's to read).
bool is_openssh_private_key(std::string_view text);

// Decodes the one key of an OpenSSH private-key text. A protected key needs a passphrase
// (an empty one is tried, and is wrong); check words that differ after decryption mean a
// wrong passphrase.
Expected<OpensshPrivateKey, KeyDecodeError> decode_openssh_private_key(std::string_view text,
                                                                       const std::optional<SecureString>& passphrase);

// Writes a key as OpenSSH PEM text (70-character Base64 lines, every line ended by LF), with
// random check words. Given a passphrase, the key section is encrypted with "aes256-ctr"
// under key and IV from bcrypt_pbkdf with a fresh 16-byte salt and `rounds` rounds.
// Fails only when the cipher fails; the text says why.
Expected<SecureString, std::string> encode_openssh_private_key(std::span<const std::uint8_t> public_blob,
                                                               std::span<const std::uint8_t> private_fields,
                                                               std::string_view comment,
                                                               const SecureString* passphrase = nullptr,
                                                               std::uint32_t rounds = kDefaultBcryptRounds);

// An Ed25519 key made from a 32-byte seed (RFC 8032): its public blob and private fields.
struct Ed25519Key {
  Bytes public_blob;
  SecureBytes private_fields;
};
std::optional<Ed25519Key> ed25519_from_seed(std::span<const std::uint8_t, 32> seed);

}  // namespace hv
