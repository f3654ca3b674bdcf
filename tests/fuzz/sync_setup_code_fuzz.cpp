// Feeds any text to the setup-code reader. It must answer with one of its three sentences
// or with settings that write and read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/encoding.h"
#include "lib/json_reader.h"
#include "sync_config/setup_code.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  // Codes arrive as JSON text, always valid UTF-8. The first byte picks whether the input is
  // the code itself or the JSON inside one, so that both the decoder and the reader are fed.
  std::string text = hv::utf8_lossy(raw.empty() ? raw : raw.substr(1));
  std::string code = !raw.empty() && (raw[0] & 1) ? hv::base64_encode(text, hv::B64::UrlUnpadded) : text;
  auto r = hv::sync_setup_code_parse(code);
  if (!r) {
    const std::string& m = r.error().message();
    if (m != "Invalid setup code." && m != "Setup code could not be read." && m != "Unknown setup code version.")
      std::abort();
    return 0;
  }
  auto again = hv::sync_setup_code_create(r->connection, std::string_view(r->secret.data(), r->secret.size()));
  if (!again) std::abort();
  auto back = hv::sync_setup_code_parse(*again);
  if (!back || !(back->connection == r->connection) || back->secret != r->secret) std::abort();
  return 0;
}
