// The registration of this module's command bodies. Only the composition root (src/app)
// includes this header; it calls each function once when it builds the registry.
#pragma once

#include "lib/dispatch.h"

namespace hv {

void register_serial_commands(CommandRegistry& reg);  // the serial-terminal commands

}  // namespace hv
