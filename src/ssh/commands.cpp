#include "lib/commands.h"

namespace hv {

void register_ssh_commands(CommandRegistry&) {}

}  // namespace hv
