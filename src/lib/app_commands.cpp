#include "lib/commands.h"

namespace hv {

void register_app_commands(CommandRegistry&) {}

}  // namespace hv
