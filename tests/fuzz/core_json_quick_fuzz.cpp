// Feeds any bytes to the quick JSON reader beside nlohmann's own parser. What the quick
// reader takes, the full parser must read to the very same value (types and float bits
// included) within the nesting jr::parse allows; and whatever the full parser reads, written
// out again, the quick reader must take, so that our own documents never miss the quick way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "lib/json_quick.h"

namespace {

using hv::Json;

bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i.key() != j.key() || !same(i.value(), j.value())) return false;
      return true;
    }
    case Json::value_t::array:
      if (a.size() != b.size()) return false;
      for (std::size_t k = 0; k < a.size(); ++k)
        if (!same(a[k], b[k])) return false;
      return true;
    case Json::value_t::number_float: {
      double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default: return a == b;
  }
}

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
  if (quick && (!full || !same(*quick, *full) || nesting(*quick) > hv::jr::kMaxNesting)) std::abort();
  if (!full || nesting(*full) > hv::jr::kMaxNesting) return 0;
  // Written out again (an infinite float comes back as null), it takes the quick way.
  auto written = full->dump();
  auto again = hv::jr::quick_parse(written);
  auto reread = full_parse(written);
  if (!again || !reread || !same(*again, *reread)) std::abort();
  return 0;
}
