// The statistics commands: stats_start, stats_stop and stats_sample.
#pragma once

#include "lib/dispatch.h"

namespace hv {

void register_stats_commands(CommandRegistry& reg);

}  // namespace hv
