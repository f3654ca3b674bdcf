// Feeds any bytes to the quick JSON reader beside nlohmann's own parser. What the quick
// reader takes, the full parser must read to the very same value (types and float bits
// included) within the nesting jr::parse allows; and whatever the full parser reads, written
// out again, the quick reader must take, so that our own documents never miss the quick way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "lib/json_quick.h"
// The fuzz targets see only the core's headers; this one is the tests' own.
#include "../support/json_same.h"

namespace {

using hv::Json;

int nesting(const Json& v) {
  if (!v.is_structured()) return 0;
  int deepest = 0;
  for (const auto& item : v) {
    int d = nesting(item);
    if (d > deepest) deepest = d;
  }
  return deepest + 1;
}

std::optional<Json> full_parse(std::string_view text) {
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto quick = hv::jr::quick_parse(text);
  auto full = full_parse(text);
  if (quick && (!full || !hv::test::same_json(*quick, *full) || nesting(*quick) > hv::jr::kMaxNesting)) std::abort();
  // The sorted form, when it is taken, is what converting the full parser's value gives.
  if (auto sorted = hv::jr::quick_parse_sorted(text)) {
    if (!quick || !hv::test::same_json(*sorted, hv::to_ordered(Json(*full)))) std::abort();
  }
  if (!full || nesting(*full) > hv::jr::kMaxNesting) return 0;
  // Written out again (an infinite float comes back as null), it takes the quick way.
  auto written = full->dump();
  auto again = hv::jr::quick_parse(written);
  auto reread = full_parse(written);
  if (!again || !reread || !hv::test::same_json(*again, *reread)) std::abort();
  auto sorted = hv::jr::quick_parse_sorted(written);
  if (!sorted || !hv::test::same_json(*sorted, hv::to_ordered(std::move(*reread)))) std::abort();
  return 0;
}
