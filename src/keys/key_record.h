// What the key commands answer: a `GeneratedKey` built from a decoded or a freshly made key,
// with the messages of each way reading or making a key can fail. Reading goes through the
// one key decoder of login (ssh/private_key.h); nothing here keeps state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/app_error.h"
#include "lib/encoding.h"
#include "lib/json.h"
#include "lib/secure_buffer.h"

namespace hv {

struct GeneratedKey {
  SecureString private_key;
  std::string public_key;   // "type base64[ comment]"
  std::string fingerprint;  // "SHA256:" and 43 Base64 characters
  std::string algorithm;
  std::string comment;
  bool encrypted = false;
  std::string suggested_name;
};

// Keys in this order: privateKey, publicKey, fingerprint, algorithm, comment, encrypted,
// suggestedName.
OrderedJson to_json(const GeneratedKey& k);

// "SHA256:" and the unpadded Base64 of the blob's SHA-256 digest.
std::string key_fingerprint(std::span<const std::uint8_t> public_blob);

// The record of a key given by its public blob and comment, with `encrypted` false.
AppResult<GeneratedKey> render_public_key(std::span<const std::uint8_t> public_blob, std::string_view comment,
                                          SecureString private_text, std::string suggested_name);

// Decodes a private-key text (a present passphrase is used even when empty) and describes
// it; `encrypted` tells whether the text is protected by a passphrase. Slow for protected
// keys (bcrypt): run it on the blocking pool.
AppResult<GeneratedKey> load_private_key(SecureString text, std::string suggested_name,
                                         const std::optional<SecureString>& passphrase);

// A new Ed25519 key with the trimmed comment, protected when the passphrase is not empty.
AppResult<GeneratedKey> generate_key(std::string_view comment, const std::optional<SecureString>& passphrase);

// The name key_import suggests for a path: its last component, or "Imported key".
std::string suggested_name_for(std::string_view path);

}  // namespace hv
