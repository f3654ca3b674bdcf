// The registration of this module's command bodies. Only the composition root (src/app)
// includes this header; it calls each function once when it builds the registry.
#pragma once

#include "lib/dispatch.h"

namespace hv {

void register_sync_commands(CommandRegistry& reg);  // sync now, push, pull, adopt, bootstrap

}  // namespace hv
