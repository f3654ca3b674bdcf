// The tunnel commands: `tunnel_start` and `tunnel_stop`. A start or stop of one id runs
// alone (the per-id lock of TunnelState); the two maps are each locked only for one take
// or insert, never across a network wait, so a server that stops answering holds up
// nothing but its own tunnel's command, and that for at most kForwardRequestLimit.
#include <chrono>

#include <fmt/format.h>

#include "tunnel/commands.h"
#include "lib/app.h"
#include "ssh/session_actor.h"
#include "ssh/ssh_state.h"
#include "tunnel/forwarding.h"
#include "ssh/remote_forwards.h"
#include "tunnel/tunnel_spec.h"
#include "tunnel/tunnel_state.h"

namespace hv {

namespace {

using namespace std::chrono_literals;

// How long a tcpip-forward request or its cancellation may wait for the server.
constexpr auto kForwardRequestLimit = 10s;

AppError refused_to_listen(const std::string& host, std::uint16_t port, std::string_view why) {
  return AppError::other(fmt::format(
      "The server refused to listen on {}:{}. The port may be taken there, or sshd may not allow it "
      "(AllowTcpForwarding). {}",
      host, port, why));
}

// Takes the tunnel out of both maps, then closes its listener or unregisters and cancels
// its forward (within the limit, the answer ignored). The caller holds the id's lock.
Task<void> stop_tunnel(TunnelState& state, const std::string& id) {
  std::shared_ptr<LocalTunnel> local;
  {
    auto map = co_await state.local.write();
    if (auto it = map->find(id); it != map->end()) {
      local = std::move(it->second);
      map->erase(it);
    }
  }
  if (local) co_await stop_tunnel_listener(std::move(local));

  std::shared_ptr<RemoteTunnel> remote;
  {
    auto map = co_await state.remote.write();
    if (auto it = map->find(id); it != map->end()) {
      remote = std::move(it->second);
      map->erase(it);
    }
  }
  if (remote) {
    unregister_remote_forward(remote->forward_key, remote->listen_port);
    auto cancel = remote->handle->cancel_forward(remote->listen_host, remote->listen_port,
                                                 deadline_in(kForwardRequestLimit));
    (void)co_await std::move(cancel);
  }
}

Task<AppResult<void>> start_local(TunnelState& state, const TunnelSpec& spec, std::shared_ptr<SshConnection> conn) {
  auto opened = co_await open_tunnel_listener(spec.listen_host, spec.listen_port);
  if (!opened) co_return unexpected(opened.error());
  auto tunnel = std::move(*opened);
  start_accept_loop(tunnel, std::move(conn), spec.dest_host, spec.dest_port, spec.kind == "dynamic");
  auto map = co_await state.local.write();
  (*map)[spec.id] = std::move(tunnel);  // nothing is there: the id's lock is held since its stop
  co_return AppResult<void>();
}

Task<AppResult<void>> start_remote(TunnelState& state, const TunnelSpec& spec, std::shared_ptr<SshConnection> conn) {
  const std::uint16_t asked = spec.listen_port;
  // Filed before the request, so that a connection the server forwards as soon as it
  // listens finds its destination. Port 0 is filed once the server has named its port:
  // its forwarded channels carry that port, not 0.
  if (asked != 0 && !register_remote_forward_if_free(conn->forward_key, asked, spec.dest_host, spec.dest_port))
    co_return unexpected(AppError::other(fmt::format(
        "Port {} on the server is already forwarded by another tunnel of this connection.", asked)));
  auto request = conn->handle->listen_forward(spec.listen_host, asked, deadline_in(kForwardRequestLimit));
  auto bound = co_await std::move(request);
  if (!bound) {
    if (asked != 0) unregister_remote_forward(conn->forward_key, asked);
    co_return unexpected(refused_to_listen(spec.listen_host, asked, bound.error().message()));
  }
  const std::uint16_t port = asked != 0 ? asked : *bound;
  if (asked == 0) register_remote_forward(conn->forward_key, port, spec.dest_host, spec.dest_port);
  auto entry = std::make_shared<RemoteTunnel>(RemoteTunnel{conn->forward_key, spec.listen_host, conn->handle, port});
  auto map = co_await state.remote.write();
  (*map)[spec.id] = std::move(entry);
  co_return AppResult<void>();
}

Task<CommandOutcome> tunnel_start(CommandContext& ctx) {
  HV_CO_ARG(spec, TunnelSpec, "tunnel");
  if (!spec.connection_id) co_return answer_error(AppError::other("No active tunnel host selected"));
  auto conn = co_await lookup_connection(ctx.app.state<SshState>(), *spec.connection_id);
  if (!conn) co_return answer_error(conn.error());
  auto& state = ctx.app.state<TunnelState>();
  auto id_lock = co_await state.lock_id(spec.id);
  co_await stop_tunnel(state, spec.id);
  AppResult<void> started;
  if (spec.kind == "local" || spec.kind == "dynamic") started = co_await start_local(state, spec, std::move(*conn));
  else if (spec.kind == "remote") started = co_await start_remote(state, spec, std::move(*conn));
  else started = unexpected(AppError::other(fmt::format("Unknown tunnel type: {}", spec.kind)));
  co_return answer(std::move(started));
}

Task<CommandOutcome> tunnel_stop(CommandContext& ctx) {
  HV_CO_ARG(tunnel_id, std::string, "tunnelId");
  auto& state = ctx.app.state<TunnelState>();
  auto id_lock = co_await state.lock_id(tunnel_id);
  co_await stop_tunnel(state, tunnel_id);
  co_return OrderedJson(nullptr);
}

}  // namespace

void register_tunnel_commands(CommandRegistry& reg) {
  reg.add_async("tunnel_start", tunnel_start);
  reg.add_async("tunnel_stop", tunnel_stop);
}

}  // namespace hv
