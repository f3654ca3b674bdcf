// The ping module's commands: `open_ping_window` and `ping_once`.
#pragma once

#include "lib/dispatch.h"

namespace hv {

void register_ping_commands(CommandRegistry& reg);

}  // namespace hv
