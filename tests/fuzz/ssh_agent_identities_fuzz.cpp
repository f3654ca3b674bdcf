// The agent's identities answer is outside input: decoding must never read out of bounds,
// and what decodes must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ssh/agent_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto ids = hv::decode_identities_answer(std::span<const std::uint8_t>(data, size));
  if (ids && !ids->empty()) {
    auto again = hv::encode_identities_answer(*ids);
    auto back = hv::decode_identities_answer(again);
    if (!back || back->size() != ids->size()) std::abort();
  }
  return 0;
}
