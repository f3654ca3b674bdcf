// The whole private-key decoder over arbitrary input, as a key file or a pasted key reaches
// it: OpenSSH texts through our own codec, PEM and PKCS#8 texts through OpenSSL, with and
// without a passphrase. The first byte picks the form; the rest becomes the armoured body
// or the text itself. For an OpenSSH body with a passphrase the key-derivation rounds are
// brought down to a handful, so that every input stays cheap. (The rounds bound itself is
// tested with a real key.)
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ssh/openssh_key.h"
#include "lib/encoding.h"
#include "lib/wire.h"
#include "ssh/private_key.h"

namespace {

constexpr std::string_view kArmours[] = {"PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"};

// Lowers the rounds field of an OpenSSH body (magic, cipher, KDF name, KDF options holding
// the salt and the rounds) in place.
void cap_rounds(std::vector<std::uint8_t>& body) {
  constexpr std::size_t kMagic = 15;  // "openssh-key-v1" and its NUL
  if (body.size() < kMagic) return;
  hv::WireReader r(std::span<const std::uint8_t>(body.data() + kMagic, body.size() - kMagic));
  auto cipher = r.str();
  auto kdf = r.str();
  auto options = r.str();
  if (!cipher || !kdf || !options || options->size() < 4) return;
  auto at = static_cast<std::size_t>(options->data() - body.data()) + options->size() - 4;
  body[at] = body[at + 1] = body[at + 2] = 0;
  body[at + 3] = static_cast<std::uint8_t>(1 + body[at + 3] % 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::vector<std::uint8_t> rest(data + 1, data + size);
  const bool armoured = mode & 1;
  const bool openssh = mode & 2;
  std::optional<hv::SecureString> passphrase;
  if (mode & 4) passphrase = hv::secure_copy("fuzz");
  std::string text;
  if (armoured && openssh) {
    if (passphrase) cap_rounds(rest);
    text = std::string(hv::kOpensshKeyBegin) + "\n" + hv::base64_encode(rest) + "\n" + std::string(hv::kOpensshKeyEnd) + "\n";
  } else if (armoured) {
    std::string_view label = kArmours[(mode >> 3) % std::size(kArmours)];
    text = "-----BEGIN " + std::string(label) + "-----\n" + hv::base64_encode(rest) + "\n-----END " + std::string(label) +
           "-----\n";
  } else {
    text.assign(rest.begin(), rest.end());
    // A text of its own could ask for thousands of rounds; only the armoured form above is
    // decrypted.
    if (hv::is_openssh_private_key(text)) passphrase.reset();
  }
  hv::SecureString secret = hv::secure_copy(text);
  (void)hv::decode_key_text(secret, passphrase);
  return 0;
}
