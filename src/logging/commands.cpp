// The session-log commands of the web UI. All five are synchronous: they run on the main
// thread and do their file work without holding the registry's lock.
#include "logging/commands.h"
#include "logging/session_log.h"

namespace hv {

void register_logging_commands(CommandRegistry& reg) {
  reg.add_sync("log_start", [](CommandContext& ctx) -> CommandOutcome {
    HV_ARG(connection_id, std::string, "connectionId");
    HV_ARG(path, std::string, "path");
    HV_ARG(raw, bool, "raw");
    HV_ARG(timestamps, bool, "timestamps");
    HV_ARG(title, std::string, "title");
    auto r = log_start(connection_id, path, raw, timestamps, title);
    if (!r) return answer_error(r.error());
    return to_json(*r);
  });
  reg.add_sync("log_stop", [](CommandContext& ctx) -> CommandOutcome {
    HV_ARG(connection_id, std::string, "connectionId");
    log_stop(connection_id);
    return Json(nullptr);
  });
  reg.add_sync("log_statuses", [](CommandContext&) -> CommandOutcome {
    OrderedJson out = OrderedJson::object();  // connection ids in sorted order
    for (const auto& [id, status] : LogRegistry::global().statuses()) out[id] = to_json(status);
    return out;
  });
  reg.add_sync("log_check_dir", [](CommandContext& ctx) -> CommandOutcome {
    HV_ARG(dir, std::string, "dir");
    return answer(log_check_dir(dir));
  });
  reg.add_sync("log_suggest_path", [](CommandContext& ctx) -> CommandOutcome {
    HV_ARG(dir, std::string, "dir");
    HV_ARG(name, std::string, "name");
    HV_ARG(stamp, std::string, "stamp");
    return answer(log_suggest_path(dir, name, stamp));
  });
}

}  // namespace hv
