#include "lib/commands.h"

namespace hv {

void register_windows_commands(CommandRegistry&) {}

}  // namespace hv
