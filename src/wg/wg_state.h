// WgState: the one running WireGuard tunnel and the tunnel's name cache, each behind its own
// lock, reachable process-wide through global_wg_state.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/runtime.h"
#include "lib/state.h"
#include "wg/config.h"

namespace hv {

struct WgTunnel;

// Host name (exact text) -> IPv4 answers with their expiry on the monotonic clock.
class DnsCache {
 public:
  using Clock = std::chrono::steady_clock;
  // A live entry's list (possibly empty), or nothing.
  std::optional<std::vector<Ipv4>> lookup(const std::string& host, Clock::time_point now = Clock::now()) const;
  // 60 s for a non-empty answer, 30 s for an empty one.
  void insert(const std::string& host, std::vector<Ipv4> addrs, Clock::time_point now = Clock::now());
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    std::vector<Ipv4> addrs;
    Clock::time_point expiry;
  };
  std::unordered_map<std::string, Entry> entries_;
};

struct WgState {
  static std::shared_ptr<WgState> create() { return std::make_shared<WgState>(); }

  Locked<std::shared_ptr<WgTunnel>> tunnel;  // empty while no tunnel runs
  Locked<DnsCache> dns_cache;
};

OnceSlot<WgState>& global_wg_state();

}  // namespace hv
