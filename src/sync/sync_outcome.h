// `SyncOutcome`, the answer of a synchronisation (`sync_now`).
#pragma once

#include <optional>
#include <string>

#include "lib/json.h"

namespace hv {

struct SyncOutcome {
  std::string status;  // "skipped", "uploaded", "up-to-date" or "merged"
  std::string message;
  std::optional<Json> payload;
};

// Keys `status`, `message`, `payload` in this order; no payload is written as null.
OrderedJson to_json(const SyncOutcome& outcome);

}  // namespace hv
