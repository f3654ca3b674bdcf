/*
 * Keeps the cancelled transfer ids in one mutex-guarded set shared by the whole process, and
 * registers the SFTP commands. The cancel command only records an id; a transfer stops when its
 * own code asks is_transfer_cancelled and finds it. Workers count themselves in through
 * TransferIdHold, which shields their ids from expiry, and the destructor removes the id so that a
 * later transfer under it starts uncancelled.
 */
#include "sftp/cancelled_transfers.h"

#include <mutex>
#include <unordered_map>

#include "lib/app.h"
#include "sftp/commands.h"
#include "sftp/drag_staging.h"
#include "sftp/file_commands.h"
#include "sftp/listing.h"
#include "sftp/editor_text.h"
#include "sftp/transfers.h"
#include "sftp/ssh_glue.h"
#include "ssh/ssh_state.h"

namespace hv {

namespace {
using Clock = std::chrono::steady_clock;
struct CancelledSet {
  std::mutex mu;
  std::unordered_map<std::string, Clock::time_point> ids;  // when each was cancelled
  std::unordered_map<std::string, unsigned> held;          // running workers per id
  // The caller must hold `mu`. An unheld id cancelled at minute 0 is still kept at exactly minute
  // 5 and goes at the first call after that; a held one stays however old it is.
  void expire(Clock::time_point now) {
    for (auto it = ids.begin(); it != ids.end();) {
      if (!held.contains(it->first) && now - it->second > kCancelledIdKeep) it = ids.erase(it);
      else ++it;
    }
  }
};
CancelledSet& cancelled() {
  static CancelledSet s;
  return s;
}
}  // namespace

void cancel_transfer(const std::string& id) {
  auto& s = cancelled();
  std::lock_guard lk(s.mu);
  auto now = Clock::now();
  s.expire(now);
  // Cancelling the same id again restarts its keep time.
  s.ids.insert_or_assign(id, now);
}

bool is_transfer_cancelled(const std::string& id) {
  auto& s = cancelled();
  std::lock_guard lk(s.mu);
  s.expire(Clock::now());
  return s.ids.contains(id);
}

void forget_cancelled_transfer(const std::string& id) {
  auto& s = cancelled();
  std::lock_guard lk(s.mu);
  s.ids.erase(id);
}

void expire_cancelled_transfers(Clock::time_point now) {
  auto& s = cancelled();
  std::lock_guard lk(s.mu);
  s.expire(now);
}

std::size_t cancelled_transfer_count() {
  auto& s = cancelled();
  std::lock_guard lk(s.mu);
  return s.ids.size();
}

// Leaves `ids` alone, so a cancel that arrived before the worker started is still seen by it.
TransferIdHold::TransferIdHold(std::string id) : id_(std::move(id)) {
  auto& s = cancelled();
  std::lock_guard lk(s.mu);
  ++s.held[id_];
}

TransferIdHold::~TransferIdHold() {
  auto& s = cancelled();
  std::lock_guard lk(s.mu);
  // The count goes with its last holder, because expire takes the mere presence of an entry as
  // held.
  if (auto it = s.held.find(id_); it != s.held.end() && --it->second == 0) s.held.erase(it);
  s.ids.erase(id_);
}

void register_sftp_commands(CommandRegistry& reg) {
  register_editor_text_commands(reg);
  reg.add_sync("sftp_cancel_transfer", [](CommandContext& ctx) -> CommandOutcome {
    HV_ARG(id, std::string, "transferId");
    cancel_transfer(id);
    return Json(nullptr);
  });
  reg.add_async("sftp_list", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(connection_id, std::string, "connectionId");
    HV_CO_ARG(path, std::string, "path");
    auto& state = ctx.app.state<SshState>();
    auto conn = co_await lookup_connection(state, connection_id);
    if (!conn) co_return answer_error(conn.error());
    auto host = sftp_host(std::move(*conn));
    auto entries = co_await list_remote_dir(host, std::move(path));
    if (!entries) co_return answer_error(entries.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& e : *entries) out.push_back(to_json(e));
    co_return out;
  });
  register_remote_file_commands(reg);
  register_transfer_commands(reg);
  register_drag_staging_commands(reg);
}

}  // namespace hv
