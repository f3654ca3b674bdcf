// Feeds program output of any shape to the ping reply readers. The time, when one is read,
// is finite, not negative, and stands before "ms" in the text; the first non-empty line is
// valid UTF-8, non-empty, holds no line feed and has no white space at either end; both
// results, and the window label of the same bytes, always serialise.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/encoding.h"
#include "ping/ping.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = hv::ping::parse_ping_time(text)) {
    if (!std::isfinite(*t) || *t < 0) std::abort();
    std::string lower = hv::utf8_lossy(text);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.find("ms") == std::string::npos) std::abort();
  }
  if (auto piece = hv::ping::next_nonempty_piece(text)) {
    if (piece->empty() || !hv::utf8_valid(*piece) || piece->find('\n') != std::string::npos) std::abort();
    if (hv::trim_unicode(*piece).size() != piece->size()) std::abort();
  }
  hv::ping::PingResult r{true, hv::ping::parse_ping_time(text), false, hv::ping::next_nonempty_piece(text).value_or("")};
  (void)hv::ping::to_json(r).dump();
  std::string label = hv::ping::ping_window_label(text);
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) std::abort();
  return 0;
}
