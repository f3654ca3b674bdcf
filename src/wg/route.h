// Whether a connection goes through the running WireGuard tunnel, and the byte streams
// opened through it. The SSH transport asks `connect_via_tunnel`, the remote-desktop launch
// `tunnel_route`; no lock is held while the netstack task or a resolver is awaited, and each
// step reads the tunnel slot afresh, so a tunnel that stops midway is seen.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_error.h"
#include "lib/resolver.h"
#include "lib/runtime.h"
#include "lib/unique_fd.h"
#include "wg/config.h"
#include "wg/wg_state.h"

namespace hv {

// The IPv4 addresses of a resolver answer, in order; IPv6 dropped, duplicates kept.
std::vector<Ipv4> collect_ipv4_addrs(const std::vector<ResolvedAddress>& addrs);

// Whether the running tunnel's allowed addresses hold `addr` (no tunnel: no).
Task<bool> allowed_ips_contain(WgState& state, const Ipv4& addr);

inline constexpr std::chrono::seconds kTunnelLookupWait{3};
// The tunnel's DNS answer for a name, through the cache; empty when there is no answer.
// Never fails. `wait` bounds the wait for the netstack's reply.
Task<std::vector<Ipv4>> lookup_through_tunnel(WgState& state, const std::string& host,
                                              std::chrono::steady_clock::duration wait = kTunnelLookupWait);

// The candidate addresses of a host for the decision: a dotted IPv4 text itself, else the
// tunnel's answer, else the IPv4 addresses of the system resolver's (uncached). Never fails.
Task<std::vector<Ipv4>> resolve_for_tunnel(WgState& state, const std::string& host, std::uint16_t port);

// Where a routed connection goes: the first candidate inside the allowed addresses.
struct TunnelTarget {
  std::shared_ptr<WgState> state;
  Ipv4 address;
  std::uint16_t port;
};
// Nothing: connect directly.
Task<std::optional<TunnelTarget>> tunnel_route(std::shared_ptr<WgState> state, const std::string& host,
                                               std::uint16_t port);
// The same with the process-wide WgState (not yet published: not routed).
Task<std::optional<TunnelTarget>> tunnel_route(const std::string& host, std::uint16_t port);

// A stream through the tunnel to addr:port: one end of a local stream-socket pair.
Task<AppResult<UniqueFd>> open_tunnel_stream(WgState& state, Ipv4 addr, std::uint16_t port);

// The route decision and, when routed, the stream; an empty stream means "connect
// directly". A failure once the tunnel was chosen is the caller's failure: no fall-back.
Task<AppResult<std::optional<UniqueFd>>> connect_via_tunnel(const std::string& host, std::uint16_t port);

}  // namespace hv
