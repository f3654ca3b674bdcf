/*
 * Builds the JSON object for a sync outcome, copying from it.
 */
#include "sync/sync_outcome.h"

namespace hv {

OrderedJson to_json(const SyncOutcome& outcome) {
  OrderedJson j = OrderedJson::object();
  j["status"] = outcome.status;
  j["message"] = outcome.message;
  // Both arms are OrderedJson, giving the conditional one type.
  j["payload"] = outcome.payload ? OrderedJson(*outcome.payload) : OrderedJson(nullptr);
  return j;
}

}  // namespace hv
