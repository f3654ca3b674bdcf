// TunnelState: the running port tunnels by tunnel id: local and dynamic ones (their
// listeners), remote ones (what is needed to unregister and cancel their forward), and the
// per-id lock that makes the starts and stops of one id happen one after the other.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "lib/runtime.h"

namespace hv {

struct LocalTunnel;
class SessionActor;

// A remote tunnel's forward on the server.
struct RemoteTunnel {
  std::string forward_key;  // the carrying connection's
  std::string listen_host;  // as requested
  // Keeps the session reachable for the cancel after the connection left SshState.
  std::shared_ptr<SessionActor> handle;
  std::uint16_t listen_port = 0;  // the port the server listens on (the one it reported)
};

struct TunnelState {
  Locked<std::unordered_map<std::string, std::shared_ptr<LocalTunnel>>> local;
  Locked<std::unordered_map<std::string, std::shared_ptr<RemoteTunnel>>> remote;

  // Held for the whole of one start or stop of `id`.
  struct IdLock {
    std::shared_ptr<AsyncMutex> mutex;
    AsyncMutex::Guard guard;  // released before `mutex` goes
  };
  Task<IdLock> lock_id(const std::string& id) {
    std::shared_ptr<AsyncMutex> m;
    {
      std::lock_guard lk(ids_mu_);
      // Locks nobody holds or waits for are forgotten, so the map stays as small as the
      // number of ids in use at once.
      std::erase_if(ids_, [](const auto& e) { return e.second.use_count() == 1; });
      auto& slot = ids_[id];
      if (!slot) slot = std::make_shared<AsyncMutex>();
      m = slot;
    }
    auto g = co_await m->lock();
    co_return IdLock{std::move(m), std::move(g)};
  }

 private:
  std::mutex ids_mu_;
  std::unordered_map<std::string, std::shared_ptr<AsyncMutex>> ids_;
};

}  // namespace hv
