#include "sync/merge.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <map>

namespace hv {

namespace {

using DeletionMap = std::map<std::string, std::int64_t, std::less<>>;

// Later entries of one array replace earlier ones, whatever their time.
DeletionMap read_deletions(const Json& doc) {
  DeletionMap out;
  if (!doc.is_object()) return out;
  auto it = doc.find("deleted");
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (auto t = read_tombstone(e)) out.insert_or_assign(std::move(t->first), t->second);
  return out;
}

const Json* category_array(const Json& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return nullptr;
  return &*it;
}

bool is_merged_key(std::string_view key) {
  if (key == "deleted" || key == "revision" || key == "updatedAt") return true;
  return std::find(kSyncCategories.begin(), kSyncCategories.end(), key) != kSyncCategories.end();
}

}  // namespace

std::int64_t doc_int(const Json& holder, std::string_view key) {
  if (!holder.is_object()) return 0;
  auto it = holder.find(key);
  if (it == holder.end()) return 0;
  if (it->is_number_unsigned()) {
    auto n = it->get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(n);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

std::int64_t doc_updated_at(const Json& doc) { return doc_int(doc, "updatedAt"); }
std::int64_t doc_revision(const Json& doc) { return doc_int(doc, "revision"); }

std::optional<std::pair<std::string, std::int64_t>> read_tombstone(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = element.find("id");
  if (id == element.end() || !id->is_string()) return std::nullopt;
  return std::make_pair(id->get<std::string>(), doc_int(element, "at"));
}

std::optional<Json> tombstone_to_json(const std::string& id, std::int64_t at, std::int64_t now) {
  // The age in 128 bits: a deletion far in the past cannot wrap into a young one.
  __int128 age = static_cast<__int128>(now) - static_cast<__int128>(at);
  if (age >= kTombstoneRetentionMs) return std::nullopt;
  Json rec = Json::object();
  rec["id"] = id;
  rec["at"] = at;
  return rec;
}

AppResult<Json> merge_sync_documents(const Json& local, const Json& remote, std::int64_t now) {
  if (!local.is_object() && !local.is_null())
    return unexpected(AppError::other(std::string(kLocalNotObject)));
  if (!remote.is_object() && !remote.is_null())
    return unexpected(AppError::other(std::string(kRemoteNotObject)));

  // 1. The newer document is the base; equal times choose local. Only the keys that the
  // steps below do not set are copied from it.
  const Json& newer = doc_updated_at(local) < doc_updated_at(remote) ? remote : local;
  Json result = Json::object();
  if (newer.is_object())
    for (auto it = newer.begin(); it != newer.end(); ++it)
      if (!is_merged_key(it.key())) result[it.key()] = it.value();

  // 2. Deletions of both sides; an id in both keeps the later deletion.
  DeletionMap deletions = read_deletions(remote);
  for (auto& [id, at] : read_deletions(local)) {
    auto [it, inserted] = deletions.try_emplace(id, at);
    if (!inserted) it->second = std::max(it->second, at);
  }

  // 3-4. Each category: the newest item per id that no deletion covers, remote first so that
  // local wins ties, in id order.
  for (std::string_view category : kSyncCategories) {
    std::map<std::string_view, std::pair<const Json*, std::int64_t>, std::less<>> winners;
    for (const Json* source : {&remote, &local}) {
      const Json* items = category_array(*source, category);
      if (!items) continue;
      for (const auto& item : *items) {
        if (!item.is_object()) continue;
        auto id = item.find("id");
        if (id == item.end() || !id->is_string()) continue;
        const std::string& key = id->get_ref<const std::string&>();
        std::int64_t u = doc_int(item, "updatedAt");
        if (auto d = deletions.find(key); d != deletions.end() && d->second >= u) continue;
        auto [w, inserted] = winners.try_emplace(key, &item, u);
        if (!inserted && u >= w->second.second) w->second = {&item, u};
      }
    }
    Json merged = Json::array();
    for (const auto& [id, winner] : winners) merged.push_back(*winner.first);
    result[std::string(category)] = std::move(merged);
  }

  // 5. Deletion records younger than the retention time (expired ones still removed items).
  Json deleted = Json::array();
  for (const auto& [id, at] : deletions)
    if (auto rec = tombstone_to_json(id, at, now)) deleted.push_back(std::move(*rec));
  result["deleted"] = std::move(deleted);

  // 6-7. The revision after the larger one (staying at the largest value), and now.
  std::int64_t top = std::max(doc_revision(local), doc_revision(remote));
  result["revision"] = top == std::numeric_limits<std::int64_t>::max() ? top : top + 1;
  result["updatedAt"] = now;
  return result;
}

}  // namespace hv
