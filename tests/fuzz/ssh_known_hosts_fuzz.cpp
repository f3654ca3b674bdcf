// The known_hosts line parser and the host-key rules over arbitrary file text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ssh/known_hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace kh = hv::known_hosts;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& line : kh::split_lines(text)) (void)kh::parse_line(line.text);
  // A wire-format key blob: length 11, "ssh-ed25519", then length 1 and the byte 7. It stays
  // fixed, so only the file text varies.
  static const std::uint8_t blob[] = {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9', 0, 0, 0, 1, 7};
  auto key = kh::key_from_blob(blob);
  // Tries both known_hosts spellings, the bare name and the bracketed one for a non-default port.
  if (key) {
    (void)kh::check(text, "host", *key);
    (void)kh::check(text, "[host]:2222", *key);
  }
  (void)kh::remove_lines(text, {1, 2, 3});
  return 0;
}
