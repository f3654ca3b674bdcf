// Each module binds its own command bodies; the composition root calls every one of these
// once. A module includes this header only to define its own function.
#pragma once

#include "lib/app_commands.h"
#include "lib/dispatch.h"

namespace hv {

void register_logging_commands(CommandRegistry& reg);   // logging: session logs
void register_windows_commands(CommandRegistry& reg);   // windows: detached terminals
void register_ssh_commands(CommandRegistry& reg);       // ssh
void register_hostkey_commands(CommandRegistry& reg);   // ssh: host-key conflicts
void register_sftp_commands(CommandRegistry& reg);      // sftp
void register_external_edit_commands(CommandRegistry& reg);  // external_edit: files opened in a local program
void register_mcp_commands(CommandRegistry& reg);       // mcp
void register_serial_commands(CommandRegistry& reg);    // serial: serial terminals
void register_wg_commands(CommandRegistry& reg);        // wg: WireGuard configurations
void register_tunnel_commands(CommandRegistry& reg);    // tunnel: port tunnels
void register_vault_commands(CommandRegistry& reg);     // vault
void register_sync_config_commands(CommandRegistry& reg);  // sync_config: settings file, setup codes
void register_keys_commands(CommandRegistry& reg);      // keys: SSH keys and their installation
void register_rdp_commands(CommandRegistry& reg);       // rdp: remote-desktop launches

}  // namespace hv
