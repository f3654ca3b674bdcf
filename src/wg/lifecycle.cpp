// The tunnel's lifecycle. No lock of WgState is held while the task, its queue or the
// network is awaited, and the slot's and the cache's locks are never held together.
#include "wg/lifecycle.h"

#include <cstdio>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "lib/app.h"
#include "lib/dispatch.h"
#include "wg/netstack.h"

namespace hv {
namespace {

using namespace std::chrono_literals;

// Sends Stop, allowing `limit` for a full queue to make room.
Task<bool> send_stop(NetstackQueue& queue, std::chrono::steady_clock::duration limit) {
  if (!queue.is_open()) co_return false;
  if (queue.try_send(boost::system::error_code(), NetstackCommand(NetstackStop{}))) co_return true;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  NetstackCommand stop(NetstackStop{});
  auto r = co_await (queue.async_send(boost::system::error_code(), std::move(stop), asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return r.index() == 0 && !std::get<0>(std::get<0>(r));
}

}  // namespace

Task<void> stop_wg_tunnel(WgState& wg) {
  std::shared_ptr<WgTunnel> tunnel;
  {
    auto slot = co_await wg.tunnel.write();
    tunnel = std::exchange(*slot, nullptr);
  }
  if (!tunnel) co_return;
  {
    auto cache = co_await wg.dns_cache.write();
    cache->clear();
  }
  bool sent = tunnel->commands && co_await send_stop(*tunnel->commands, 1s);
  if (tunnel->task) {
    bool ended = sent && co_await tunnel->task->ended_within(3s);
    if (!ended) {
      std::fputs("wg: the tunnel did not stop when asked; aborting it\n", stderr);
      tunnel->task->abort();
    }
  }
}

OrderedJson wg_status_json(const WgTunnel& tunnel, const NetstackStatus& status) {
  OrderedJson j = OrderedJson::object();
  j["id"] = tunnel.id;
  j["name"] = tunnel.name;
  j["endpoint"] = tunnel.config.endpoint;
  j["lastHandshakeSecs"] = status.last_handshake_secs ? OrderedJson(*status.last_handshake_secs) : OrderedJson(nullptr);
  j["txBytes"] = status.tx_bytes;
  j["rxBytes"] = status.rx_bytes;
  j["openConnections"] = status.connections.size();
  j["connections"] = status.connections;
  j["allowedIps"] = tunnel.config.allowed_ips;
  return j;
}

void register_wg_tunnel_commands(CommandRegistry& reg) {
  reg.add_async("wg_connect", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(id, std::string, "id");
    HV_CO_ARG(name, std::string, "name");
    auto config = ctx.args.get_with<WgConfig>("config", read_wg_config);
    if (!config) co_return unexpected(std::move(config).error());
    if (auto valid = validate_wg_config(*config); !valid) co_return answer_error(valid.error());
    auto& wg = ctx.app.state<WgState>();
    co_await stop_wg_tunnel(wg);
    auto queue = make_netstack_queue(Runtime::global().executor());
    auto task = start_netstack(*config, queue);
    // The command answers once the task has its socket and has sent the first handshake
    // (not once the handshake is answered), so a tunnel that cannot start is reported
    // and never takes the slot.
    auto started = co_await task->started();
    if (!started) co_return answer_error(AppError::other("The tunnel stopped while starting."));
    if (!*started) co_return answer_error(started->error());
    auto tunnel = std::make_shared<WgTunnel>();
    tunnel->id = std::move(id);
    tunnel->name = std::move(name);
    tunnel->config = std::move(*config);
    tunnel->commands = std::move(queue);
    tunnel->task = std::move(task);
    std::shared_ptr<WgTunnel> overlapped;
    {
      auto slot = co_await wg.tunnel.write();
      overlapped = std::exchange(*slot, std::move(tunnel));
    }
    // Only when two connects overlap: the other tunnel's queue closes and its task stops.
    overlapped.reset();
    co_return OrderedJson(nullptr);
  });

  reg.add_async("wg_disconnect", [](CommandContext& ctx) -> Task<CommandOutcome> {
    co_await stop_wg_tunnel(ctx.app.state<WgState>());
    co_return OrderedJson(nullptr);
  });

  reg.add_async("wg_status", [](CommandContext& ctx) -> Task<CommandOutcome> {
    auto& wg = ctx.app.state<WgState>();
    // What the record shows, copied: neither the record nor its queue is held across the
    // wait below (see drop_queued_commands in netstack.cpp).
    WgTunnel shown;
    std::shared_ptr<NetstackQueue> queue;
    {
      auto slot = co_await wg.tunnel.read();
      if (!*slot) co_return OrderedJson(nullptr);
      const WgTunnel& t = **slot;
      shown.id = t.id;
      shown.name = t.name;
      shown.config.endpoint = t.config.endpoint;
      shown.config.allowed_ips = t.config.allowed_ips;
      queue = t.commands;
    }
    NetstackStatus status;
    if (queue) {
      auto reply = std::make_shared<OneShot<NetstackStatus>>();
      NetstackCommand cmd(NetstackStatusRequest{OneShot<NetstackStatus>::Sender(reply)});
      auto sent = co_await queue->async_send(boost::system::error_code(), std::move(cmd), asio::as_tuple(asio::use_awaitable));
      queue.reset();
      if (!std::get<0>(sent)) {
        if (auto got = co_await reply->wait()) status = std::move(*got);
      }
    }
    co_return wg_status_json(shown, status);
  });

  reg.add_async("wg_clear_dns_cache", [](CommandContext& ctx) -> Task<CommandOutcome> {
    auto& wg = ctx.app.state<WgState>();
    {
      auto cache = co_await wg.dns_cache.write();
      cache->clear();
    }
    co_return OrderedJson(nullptr);
  });
}

}  // namespace hv
