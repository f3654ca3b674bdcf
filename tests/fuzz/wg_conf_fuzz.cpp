// The .conf parser over arbitrary UTF-8 text: whatever record it returns must pass the
// checks and come back unchanged from a JSON write and read. Each input is also parsed in
// front of a complete configuration, so that its settings (which win, coming first) reach
// the record without the fuzzer having to find valid keys itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/encoding.h"
#include "lib/json_reader.h"
#include "wg/conf_parser.h"

namespace {

constexpr std::string_view kComplete =
    "\n[Interface]\nPrivateKey = GMx1R4zv/QLcGWrrKR6Tc1I3r60HtnPtHHcWQ7tqHH8=\nAddress = 10.0.0.2/24\n"
    "[Peer]\nPublicKey = 6Aaev/YGfwTdLPl6XRInSM1AZXqYzcuvhEXmKxL1HUw=\nEndpoint = vpn.example.com:51820\n"
    "AllowedIPs = 10.0.0.0/24\n";

void check(std::string_view text) {
  auto config = hv::parse_wireguard_conf(text);
  if (!config) return;
  if (!hv::validate_wg_config(*config)) std::abort();
  auto parsed = hv::jr::parse(hv::to_json(*config).dump(), /*keep_duplicates=*/true);
  if (!parsed) std::abort();
  auto again = hv::read_wg_config(*parsed);
  if (!again || !(*again == *config)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!hv::utf8_valid(text)) return 0;  // the parser's input is text
  check(text);
  std::string joined(text);
  joined += kComplete;
  check(joined);
  return 0;
}
