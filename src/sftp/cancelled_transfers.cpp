#include "sftp/cancelled_transfers.h"

#include <mutex>
#include <unordered_set>

#include "lib/commands.h"

namespace hv {

namespace {
struct CancelledSet {
  std::mutex mu;
  std::unordered_set<std::string> ids;
};
CancelledSet& cancelled() {
  static CancelledSet s;
  return s;
}
}  // namespace

void cancel_transfer(const std::string& id) {
  auto& s = cancelled();
  std::lock_guard lk(s.mu);
  s.ids.insert(id);
}

bool is_transfer_cancelled(const std::string& id) {
  auto& s = cancelled();
  std::lock_guard lk(s.mu);
  return s.ids.contains(id);
}

void forget_cancelled_transfer(const std::string& id) {
  auto& s = cancelled();
  std::lock_guard lk(s.mu);
  s.ids.erase(id);
}

void register_sftp_commands(CommandRegistry& reg) {
  reg.add_sync("sftp_cancel_transfer", [](CommandContext& ctx) -> CommandOutcome {
    HV_ARG(id, std::string, "transferId");
    cancel_transfer(id);
    return Json(nullptr);
  });
}

}  // namespace hv
