// The registration of this module's command bodies. Only the composition root (src/app)
// includes this header; it calls each function once when it builds the registry.
#pragma once

#include "lib/dispatch.h"

namespace hv {

void register_mcp_commands(CommandRegistry& reg);  // the assistant bridge commands

}  // namespace hv
