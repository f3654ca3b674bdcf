// The update manifest and the minisign texts come from a download server: the first byte
// splits the rest into a manifest (JSON), a public key and a signature over a short message.
// Reading them must never crash or read out of bounds, and nothing random may verify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/json_reader.h"
#include "updater/minisign.h"
#include "updater/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  std::size_t a = std::min<std::size_t>(data[0] * rest.size() / 255, rest.size());
  std::size_t b = std::min<std::size_t>(a + data[1] * (rest.size() - a) / 255, rest.size());
  std::string_view manifest = rest.substr(0, a), key_text = rest.substr(a, b - a), signature = rest.substr(b);

  if (auto doc = hv::jr::parse(manifest)) {
    if (auto m = hv::parse_update_manifest(*doc, "linux-x86_64")) (void)hv::compare_versions(m->version, "1.0.0");
  }
  (void)hv::compare_versions(manifest, key_text);
  auto key = hv::parse_minisign_public_key(key_text);
  hv::MinisignPublicKey any;
  auto verified = hv::verify_minisign("halvaran update", signature, key ? *key : any);
  // An all-zero key verifies nothing; a random text forging a signature would be a fault.
  if (verified && !key) std::abort();
  return 0;
}
