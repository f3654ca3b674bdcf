/*
 * Keeps name answers for a limited time, and holds the process-wide state in one function-local
 * static.
 */
#include "wg/wg_state.h"

namespace hv {

std::optional<std::vector<Ipv4>> DnsCache::lookup(const std::string& host, Clock::time_point now) const {
  auto it = entries_.find(host);
  // An entry whose expiry equals `now` is already stale; it stays stored until overwritten or
  // cleared.
  if (it == entries_.end() || !(now < it->second.expiry)) return std::nullopt;
  return it->second.addrs;
}

void DnsCache::insert(const std::string& host, std::vector<Ipv4> addrs, Clock::time_point now) {
  auto ttl = addrs.empty() ? std::chrono::seconds(30) : std::chrono::seconds(60);
  entries_[host] = Entry{std::move(addrs), now + ttl};
}

OnceSlot<WgState>& global_wg_state() {
  static OnceSlot<WgState> slot;
  return slot;
}

}  // namespace hv
