// Decoding WireGuard key texts and deriving a public key with OpenSSL's X25519.
#include "wg/keys.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "lib/encoding.h"

namespace hv {

AppResult<SecureBytes> decode_wg_key(std::string_view text, std::string_view name) {
  auto decoded = base64_decode(trim_unicode(text), B64::Standard);
  if (!decoded) return unexpected(AppError::other(fmt::format("The {} is not valid base64.", name)));
  SecureBytes key(decoded->begin(), decoded->end());
  wipe(decoded->data(), decoded->size());
  if (key.size() != kWgKeyLen)
    return unexpected(AppError::other(fmt::format("The {} is {} bytes; a WireGuard key is 32.", name, key.size())));
  return key;
}

AppResult<std::string> derive_wg_public_key(std::string_view private_key_text) {
  HV_TRY(secret, decode_wg_key(private_key_text, "private key"));
  // OpenSSL clamps the scalar itself and wipes its own copy when the key is freed.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  wipe(secret.data(), secret.size());
  if (!pkey) return unexpected(AppError::other("The X25519 key could not be set up."));
  std::uint8_t pub[kWgKeyLen];
  std::size_t len = sizeof pub;
  int ok = EVP_PKEY_get_raw_public_key(pkey, pub, &len);
  EVP_PKEY_free(pkey);
  if (ok != 1 || len != kWgKeyLen) return unexpected(AppError::other("The X25519 public key could not be computed."));
  return base64_encode(std::span<const std::uint8_t>(pub, len));
}

}  // namespace hv
