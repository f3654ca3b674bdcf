// The remote-desktop commands: `rdp_launch` starts the configured client with a fresh
// connection file and answers at once, leaving a watcher task and a close signal in
// RdpState behind; `rdp_close` fires that signal. RdpState's lock is held only for one
// insert or one removal, never across the route decision or the client's start.
#include <fmt/format.h>

#include "app/commands.h"
#include "lib/app.h"
#include "lib/encoding.h"
#include "rdp/rdp_client.h"
#include "rdp/rdp_params.h"
#include "rdp/rdp_state.h"
#include "wg/route.h"

namespace hv {

namespace {

Task<CommandOutcome> rdp_launch(CommandContext& ctx) {
  HV_CO_ARG(params, RdpLaunchParams, "params");
  // Nothing of the launch needs the password: it goes before anything else happens.
  forget_password(params);
  const std::string connection_id = uuid_v4();
  const std::string client = rdp_client_program();

  auto route = co_await route_via_tunnel(params.host, params.port);
  if (route) {
    // Dialling such a host directly would send the session past the tunnel, so the
    // launch stops here until the client can be pointed at a forward into it.
    co_return answer_error(AppError::other(fmt::format(
        "{}:{} lies inside the WireGuard tunnel, but this build cannot forward a remote desktop "
        "through the tunnel yet, so the client was not started.",
        params.host, params.port)));
  }

  auto started = co_await write_rdp_file(ctx.app.handle().temp_dir(), client, params, std::nullopt);
  if (!started) co_return answer_error(started.error());

  auto wake = std::make_shared<RdpWakeSlot>();
  {
    auto running = co_await ctx.app.state<RdpState>().running.write();
    running->insert_or_assign(connection_id, RdpCloseSender(wake));
  }
  auto watcher = watch_rdp_client(ctx.app.shared_handle(), connection_id, std::move(*started), std::move(wake));
  ctx.app.runtime().spawn(std::move(watcher));
  co_return to_json(RdpLaunchResult{connection_id, client, false});
}

Task<CommandOutcome> rdp_close(CommandContext& ctx) {
  HV_CO_ARG(connection_id, std::string, "connectionId");
  auto running = co_await ctx.app.state<RdpState>().running.write();
  if (auto it = running->find(connection_id); it != running->end()) {
    it->second.send();
    running->erase(it);
  }
  co_return OrderedJson(nullptr);
}

}  // namespace

void register_rdp_commands(CommandRegistry& reg) {
  reg.add_async("rdp_launch", rdp_launch);
  reg.add_async("rdp_close", rdp_close);
}

}  // namespace hv
