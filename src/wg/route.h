// Whether a connection goes through the running WireGuard tunnel, and the byte streams
// opened through it. The SSH transport and the remote-desktop launch ask `route_via_tunnel`
// (or `tunnel_stream_for`); no lock is held while the netstack task or a resolver is awaited,
// and each step reads the tunnel slot afresh, so a tunnel that stops midway is seen.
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

Task<bool> in_allowed_ips(WgState& wg, const Ipv4& addr);

inline constexpr std::chrono::seconds kTunnelLookupWait{3};
// The tunnel's DNS answer for a name, through the cache; empty when there is no answer.
// Never fails. `wait` bounds the wait for the netstack's reply.
Task<std::vector<Ipv4>> resolve_via_tunnel(WgState& wg, const std::string& host,
                                           std::chrono::steady_clock::duration wait = kTunnelLookupWait);

struct TunnelRoute {
  std::shared_ptr<WgState> wg;
  Ipv4 addr;
  std::uint16_t port;
};
// Nothing: connect directly.
Task<std::optional<TunnelRoute>> route_via_tunnel(std::shared_ptr<WgState> wg, const std::string& host,
                                                  std::uint16_t port);
// The same with the process-wide WgState (not yet published: not routed).
Task<std::optional<TunnelRoute>> route_via_tunnel(const std::string& host, std::uint16_t port);

// A stream through the tunnel to addr:port: one end of a local stream-socket pair.
Task<AppResult<UniqueFd>> open_tunnel_stream(WgState& wg, const Ipv4& addr, std::uint16_t port);

// The route decision and, when routed, the stream; an empty stream means "connect
// directly". A failure once the tunnel was chosen is the caller's failure: no fall-back.
Task<AppResult<std::optional<UniqueFd>>> tunnel_stream_for(const std::string& host, std::uint16_t port);

}  // namespace hv
