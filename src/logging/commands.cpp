#include "lib/commands.h"

namespace hv {

void register_logging_commands(CommandRegistry&) {}

}  // namespace hv
