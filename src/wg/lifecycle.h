// Bringing the one WireGuard tunnel up and down and reporting on it: the stop procedure and
// the commands wg_connect, wg_disconnect, wg_status and wg_clear_dns_cache.
#pragma once

#include "lib/json.h"
#include "lib/runtime.h"
#include "wg/wg_state.h"
#include "wg/wg_tunnel.h"

namespace hv {

class CommandRegistry;

// Takes the tunnel out of its slot and stops it: Stop within 1 s, its end within 3 s, else
// it is aborted. The name cache is cleared when a tunnel was running. Never fails.
Task<void> stop_wg_tunnel(WgState& wg);

// The status record of a running tunnel, keys in their fixed order.
OrderedJson wg_status_json(const WgTunnel& tunnel, const NetstackStatus& status);

void register_wg_tunnel_commands(CommandRegistry& reg);

}  // namespace hv
