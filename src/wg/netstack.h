// The netstack task: the one long-lived task behind a running WireGuard tunnel. It owns the
// UDP socket to the peer, the WireGuard protocol state, an lwIP interface and every TCP
// connection and DNS query through the tunnel, and is reached only through its command
// queue. lwIP keeps process-wide state, so every netstack task runs on one strand; each
// has its own interface, and its sockets are bound to it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "lib/app_error.h"
#include "lib/runtime.h"
#include "wg/config.h"
#include "wg/wg_tunnel.h"

namespace hv {

// The strand every lwIP call runs on.
asio::strand<asio::any_io_executor>& netstack_strand();

// "host:port" split at the last colon, the brackets of an IPv6 literal removed; nothing
// when there is no colon or the port is not a number.
std::optional<std::pair<std::string, std::uint16_t>> split_endpoint(std::string_view endpoint);

// A started task: it reports once whether its start steps (keys, endpoint, socket, stack,
// first handshake) succeeded, reports its end, and can be aborted.
class NetstackHandle {
 public:
  // The start's outcome; an error once it failed, and nothing if the task ended without
  // telling (it was aborted).
  Task<std::optional<AppResult<void>>> started();
  // Whether the task ended within `limit`.
  Task<bool> ended_within(std::chrono::steady_clock::duration limit);
  // Cancels the task at its next suspension point; everything it owns is released.
  void abort();
  bool ended() const { return ended_flag_->load(); }

 private:
  friend std::shared_ptr<NetstackHandle> start_netstack(WgConfig, std::shared_ptr<NetstackQueue>);
  std::shared_ptr<OneShot<AppResult<void>>> started_ = std::make_shared<OneShot<AppResult<void>>>();
  std::shared_ptr<OneShot<bool>> ended_ = std::make_shared<OneShot<bool>>();
  std::shared_ptr<std::atomic<bool>> ended_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<asio::cancellation_signal> cancel_ = std::make_shared<asio::cancellation_signal>();
};

// lwIP's one-time set-up, shared by every tunnel of the process. Call on the netstack strand.
void start_lwip_once();

// Starts `run_netstack` on the strand with the configuration and the queue's receiving side.
std::shared_ptr<NetstackHandle> start_netstack(WgConfig config, std::shared_ptr<NetstackQueue> commands);

}  // namespace hv
