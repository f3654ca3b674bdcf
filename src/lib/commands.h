// Each module binds its own command bodies; App calls every one of these once.
#pragma once

#include "lib/dispatch.h"

namespace hv {

void register_app_commands(CommandRegistry& reg);       // lib: export/import, install kind, quit
void register_logging_commands(CommandRegistry& reg);   // logging: session logs
void register_windows_commands(CommandRegistry& reg);   // windows: detached terminals
void register_ssh_commands(CommandRegistry& reg);       // ssh
void register_hostkey_commands(CommandRegistry& reg);   // ssh: host-key conflicts
void register_sftp_commands(CommandRegistry& reg);      // sftp
void register_mcp_commands(CommandRegistry& reg);       // mcp

}  // namespace hv
