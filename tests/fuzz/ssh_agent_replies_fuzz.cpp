// Every answer the agent sends is outside input: identity lists, signature answers and
// failures. Each body is read as both; neither reader may crash or read out of bounds, and
// a signature taken from an answer must be exactly the string the answer holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lib/wire.h"
#include "ssh/agent_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> body(data, size);
  (void)hv::decode_identities_answer(body);
  if (auto signature = hv::decode_sign_response(body)) {
    hv::WireWriter w;
    w.u8(hv::agent_msg::kSignResponse).str(std::span<const std::uint8_t>(signature->data(), signature->size()));
    auto again = w.take();
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  }
  return 0;
}
