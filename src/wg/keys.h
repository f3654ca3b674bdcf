// WireGuard keys: 32 bytes written as standard Base64 with padding (44 characters). The
// decoded bytes of a private or preshared key live only in wiping buffers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/app_error.h"
#include "lib/secure_buffer.h"

namespace hv {

inline constexpr std::size_t kWgKeyLen = 32;

// Trims Unicode white space from both ends, then decodes strict standard Base64 (canonical
// padding, zero leftover bits, nothing outside the alphabet). `name` ("private key", "peer
// public key", "preshared key") names the key in the error sentence. Always 32 bytes.
AppResult<SecureBytes> decode_wg_key(std::string_view text, std::string_view name);

// The X25519 public key of a private-key text, as Base64 (44 characters). Every 32-byte
// value is accepted: it is clamped the X25519 way, as WireGuard does.
AppResult<std::string> derive_wg_public_key(std::string_view private_key_text);

}  // namespace hv
