// The sync settings commands of the web UI: reading and storing the settings file, and
// making and reading setup codes. All four are asynchronous; the file work runs as a
// blocking step. Stores take their place in the settings file's line at dispatch, so the
// last one sent is the one kept.
#include "sync_config/commands.h"
#include "lib/app.h"
#include "sync_config/settings_file.h"
#include "sync_config/setup_code.h"

namespace hv {

void register_sync_config_commands(CommandRegistry& reg) {
  reg.add_async("sync_config_get", [](CommandContext& ctx) -> Task<CommandOutcome> {
    auto handle = ctx.app.shared_handle();
    auto load = [handle] { return load_sync_connection(*handle); };
    auto loaded = co_await run_blocking(std::move(load));
    if (!loaded) co_return answer_error(loaded.error());
    if (!*loaded) co_return OrderedJson(nullptr);
    co_return to_json(**loaded);
  });

  reg.add_async("sync_config_set", [](CommandContext& ctx) -> Task<CommandOutcome> {
    auto config = ctx.args.get_with<SyncConnection>("config", read_sync_connection);
    if (!config) co_return unexpected(std::move(config).error());
    auto handle = ctx.app.shared_handle();
    auto save = [handle, c = std::move(*config)] { return save_sync_connection(*handle, c); };
    co_return answer(co_await run_blocking(std::move(save)));
  }, kSyncSettingsFile);

  reg.add_async("sync_setup_code_create", [](CommandContext& ctx) -> Task<CommandOutcome> {
    auto config = ctx.args.get_with<SyncConnection>("config", read_sync_connection);
    if (!config) co_return unexpected(std::move(config).error());
    HV_CO_ARG(secret, SecureString, "secret");
    co_return answer(sync_setup_code_create(*config, secret));
  });

  reg.add_async("sync_setup_code_parse", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(code, std::string, "code");
    auto content = sync_setup_code_parse(code);
    if (!content) co_return answer_error(content.error());
    OrderedJson out = OrderedJson::array();
    out.push_back(to_json(content->connection));
    out.push_back(std::string(content->secret.data(), content->secret.size()));
    co_return out;
  });
}

}  // namespace hv
