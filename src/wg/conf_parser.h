// The parser of WireGuard ".conf" text: the [Interface] settings and the first [Peer]
// section become a WgConfig, which must then pass validate_wg_config. Pure: any number may
// run at once on any thread.
#pragma once

#include <string_view>

#include "lib/app_error.h"
#include "wg/config.h"

namespace hv {

// `text` is valid UTF-8. Every failure is an Other error whose sentence names the missing
// key or the check that failed.
AppResult<WgConfig> parse_wireguard_conf(std::string_view text);

}  // namespace hv
