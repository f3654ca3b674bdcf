// Verification of minisign signatures, the format of the signed update packages: Ed25519
// over the file ("Ed") or over its BLAKE2b-512 digest ("ED"), plus the global signature
// over the signature and its trusted comment. Reached by the updater plug-in of the shell.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/expected.h"

namespace hv {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Accepts the public-key file's text, its key line alone, or the Base64 of the whole file
// (the form installation settings carry).
Expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

// Checks `data` against a signature file's text (or the Base64 of that text). Returns the
// trusted comment on success.
Expected<std::string, std::string> verify_minisign(std::string_view data, std::string_view signature,
                                                   const MinisignPublicKey& key);

}  // namespace hv
