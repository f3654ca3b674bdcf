#include "lib/commands.h"
#include "ssh/exec.h"

namespace hv {

void register_ssh_commands(CommandRegistry& reg) { register_exec_commands(reg); }

}  // namespace hv
