#include "sftp/cancelled_transfers.h"

#include <mutex>
#include <unordered_set>

#include "lib/app.h"
#include "app/commands.h"
#include "sftp/file_commands.h"
#include "sftp/listing.h"
#include "sftp/editor_text.h"
#include "sftp/ssh_glue.h"
#include "ssh/ssh_state.h"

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
}

}  // namespace hv
