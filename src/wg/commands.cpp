// The four configuration commands of the web UI: .conf text or a .conf file to a WgConfig,
// the checks on a record, and a public key from a private key. None touches the running
// tunnel; each keeps no state and may run alongside itself. The tunnel's own commands are
// in lifecycle.cpp.
#include "wg/commands.h"
#include "lib/secure_buffer.h"
#include "wg/conf_parser.h"
#include "wg/config.h"
#include "wg/import_file.h"
#include "wg/keys.h"
#include "wg/lifecycle.h"

namespace hv {

void register_wg_commands(CommandRegistry& reg) {
  reg.add_async("wg_parse_config", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(text, std::string, "text");
    WipeOnExit wipe_text(text);
    auto config = parse_wireguard_conf(text);
    if (!config) co_return answer_error(config.error());
    co_return to_json(*config);
  });
  reg.add_async("wg_import_file", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(path, std::string, "path");
    auto config = co_await import_wg_file(std::move(path));
    if (!config) co_return answer_error(config.error());
    co_return to_json(*config);
  });
  reg.add_async("wg_validate_config", [](CommandContext& ctx) -> Task<CommandOutcome> {
    auto config = ctx.args.get_with<WgConfig>("config", read_wg_config);
    if (!config) co_return unexpected(std::move(config).error());
    co_return answer(validate_wg_config(*config));
  });
  reg.add_async("wg_public_key", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(private_key, SecureString, "privateKey");
    co_return answer(derive_wg_public_key(std::string_view(private_key.data(), private_key.size())));
  });
  register_wg_tunnel_commands(reg);
}

}  // namespace hv
