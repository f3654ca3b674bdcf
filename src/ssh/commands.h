// The registration of this module's command bodies. Only the composition root (src/app)
// includes this header; it calls each function once when it builds the registry.
#pragma once

#include "lib/dispatch.h"

namespace hv {

void register_ssh_commands(CommandRegistry& reg);  // connect, the terminal commands, one-off commands
void register_hostkey_commands(CommandRegistry& reg);  // the host-key conflict commands

}  // namespace hv
