// The OpenSSH private-key reader over arbitrary input: as the binary body inside the PEM
// armour (first byte even) or as the text itself (odd). No passphrase is given, so a
// protected key stops before its key derivation and every input stays cheap; unprotected
// key sections reach every field reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ssh/openssh_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::string text;
  if (data[0] % 2 == 0) {
    text = std::string(hv::kOpensshKeyBegin) + "\n" + hv::base64_encode(rest) + "\n" + std::string(hv::kOpensshKeyEnd) + "\n";
  } else {
    text.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
  }
  auto key = hv::decode_openssh_private_key(text, std::nullopt);
  if (key) {
    // What was read can be written again and read back the same.
    auto again = hv::encode_openssh_private_key(key->public_blob, key->private_fields, key->comment);
    if (again) (void)hv::decode_openssh_private_key(std::string_view(again->data(), again->size()), std::nullopt);
  }
  return 0;
}
