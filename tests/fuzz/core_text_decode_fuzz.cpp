// Feeds any bytes to the editor's encoding detection. Checks that it never fails, that the
// text it gives is valid UTF-8, and that every input it takes for text encodes back, in
// the encoding it found, to exactly the input bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/encoding.h"
#include "text_encoding/text_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto decoded = hv::decode_text(in);
  if (!decoded) return 0;
  if (!hv::utf8_valid(decoded->text)) std::abort();
  auto back = hv::encode_text(decoded->text, decoded->encoding);
  if (!back) std::abort();
  if (back->size() != size || !std::equal(back->begin(), back->end(), in.begin())) std::abort();
  return 0;
}
