/*
 * Fills the caller's registry with the shell commands, then the exec commands.
 */
#include "ssh/commands.h"
#include "ssh/exec.h"
#include "ssh/shell_session.h"

namespace hv {

void register_ssh_commands(CommandRegistry& reg) {
  register_shell_commands(reg);
  register_exec_commands(reg);
}

}  // namespace hv
