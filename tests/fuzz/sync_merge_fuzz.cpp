// Merges two documents cut from one input (at its first NUL byte). The merge must never
// crash and must give either an object holding the merged keys or its refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/json_reader.h"
#include "sync/merge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cut = in.find('\0');
  if (cut == std::string_view::npos) return 0;
  auto local = hv::jr::parse(in.substr(0, cut));
  auto remote = hv::jr::parse(in.substr(cut + 1));
  if (!local || !remote) return 0;
  std::int64_t now = static_cast<std::int64_t>(size) * 1'000'003 - 500'000'000;
  auto out = hv::merge_sync_documents(*local, *remote, now);
  bool refusable = !(local->is_object() || local->is_null()) || !(remote->is_object() || remote->is_null());
  if (!out) {
    if (!refusable) std::abort();
    return 0;
  }
  if (refusable || !out->is_object()) std::abort();
  for (std::string_view cat : hv::kSyncCategories)
    if (!out->contains(cat) || !(*out)[std::string(cat)].is_array()) std::abort();
  if (hv::doc_updated_at(*out) != now || !(*out)["deleted"].is_array()) std::abort();
  return 0;
}
