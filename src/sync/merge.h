// The merge of two vault documents: items of the six categories are combined by `id` and
// `updatedAt`, deletion records remove what they cover and are kept for 90 days, and the
// newer document supplies every other key. A pure function of its inputs and the time the
// caller passes in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/app_error.h"
#include "lib/json.h"

namespace hv {

inline constexpr std::array<std::string_view, 6> kSyncCategories{"sessions", "folders", "keys",
                                                                  "tunnels",  "snippets", "wireguard"};
// How long a deletion record is kept: 90 days in milliseconds.
inline constexpr std::int64_t kTombstoneRetentionMs = 7'776'000'000;

// The integer rule: a JSON integer within the signed 64-bit range counts as itself; a missing
// key, any other kind of value, a floating-point number or an integer above the range
// counts as 0, and so does any key of a value that is not an object.
std::int64_t doc_int(const Json& holder, std::string_view key);
std::int64_t doc_updated_at(const Json& doc);
std::int64_t doc_revision(const Json& doc);

// One element of a `deleted` array: its text `id` (an empty one counts) and `at`.
std::optional<std::pair<std::string, std::int64_t>> read_tombstone(const Json& element);
// A deletion record {at, id}, or none once now - at has reached the retention time (a
// deletion so old that the difference leaves the 64-bit range counts as expired too).
std::optional<Json> tombstone_to_json(const std::string& id, std::int64_t at, std::int64_t now);

constexpr std::string_view kLocalNotObject = "The local vault document is not a JSON object.";
constexpr std::string_view kRemoteNotObject = "The remote vault document is not a JSON object.";

// Merges local and remote (ties go to local). Both must be objects or null; another kind
// of value fails with kLocalNotObject or kRemoteNotObject (Other).
AppResult<Json> merge_sync_documents(const Json& local, const Json& remote, std::int64_t now);

}  // namespace hv
