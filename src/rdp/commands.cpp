// The remote-desktop commands: `rdp_launch` starts the configured client with a fresh
// connection file and answers at once, leaving a watcher task and a close signal in
// RdpState behind; `rdp_close` fires that signal. RdpState's lock is held only for one
// insert or one removal, never across the route decision or the client's start.
#include <cstdio>

#include <fmt/format.h>

#include "rdp/commands.h"
#include "lib/app.h"
#include "lib/encoding.h"
#include "rdp/rdp_client.h"
#include "rdp/rdp_params.h"
#include "rdp/rdp_state.h"
#include "wg/forward.h"
#include "wg/route.h"

namespace hv {

namespace {

Task<CommandOutcome> rdp_launch(CommandContext& ctx) {
  HV_CO_ARG(params, RdpLaunchParams, "params");
  // Nothing of the launch needs the password: it goes before anything else happens.
  forget_password(params);
  const std::string connection_id = uuid_v4();
  const std::string client = rdp_client_program();

  // A host inside the running tunnel is reached through a local forward into it, which
  // the client dials instead of the host.
  auto target = co_await tunnel_route(params.host, params.port);
  std::optional<TunnelForward> forward;
  std::optional<std::uint16_t> local_port;
  if (target) {
    auto started_forward = start_tunnel_forward(*target);
    if (!started_forward) co_return answer_error(started_forward.error());
    forward.emplace(std::move(*started_forward));
    local_port = forward->port;
    std::string line = fmt::format("rdp: {}:{} is inside the WireGuard tunnel; the client dials 127.0.0.1:{}\n",
                                   params.host, params.port, forward->port);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

  // A failure drops the forward, which ends its listening.
  auto started = co_await write_rdp_file(ctx.app.handle().temp_dir(), client, params, local_port);
  if (!started) co_return answer_error(started.error());

  auto wake = std::make_shared<RdpWakeSlot>();
  {
    auto running = co_await ctx.app.state<RdpState>().running.write();
    running->insert_or_assign(connection_id, RdpCloseSender(wake));
  }
  const bool via_tunnel = forward.has_value();
  auto watcher =
      watch_rdp_client(ctx.app.shared_handle(), connection_id, std::move(*started), std::move(wake), std::move(forward));
  ctx.app.runtime().spawn(std::move(watcher));
  co_return to_json(RdpLaunchResult{connection_id, client, via_tunnel});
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
