// The tunnel resolver's response parser over arbitrary datagrams, for two question names:
// it must never read outside the message, and an answer it accepts has a bounded list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "wg/tunnel_dns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> msg(data, size);
  for (const char* name : {"a.example", "two.test."}) {
    auto r = hv::parse_dns_response(msg, name);
    // Each address takes at least the 14 bytes of a compressed record.
    if (r && r->addresses.size() * 14 > size) std::abort();
  }
  return 0;
}
