/*
 * Assembles the running program from its modules. The constructor builds the shared state records,
 * hands them to the registry that command bodies later look them up in, and binds the commands
 * last. `setup_app` is a separate, later step because it needs the application handle: it puts the
 * temporary and vault folders in order, then passes that handle to the assistant bridge. It has to
 * run before a remote file is opened for editing, since resetting the edit folder would take away
 * copies in use.
 */
#include "app/application.h"

#include "external_edit/commands.h"
#include "external_edit/external_edit_state.h"
#include "keys/commands.h"
#include "lib/app_commands.h"
#include "logging/commands.h"
#include "mcp/commands.h"
#include "mcp/mcp_state.h"
#include "ping/commands.h"
#include "rdp/commands.h"
#include "rdp/rdp_state.h"
#include "serial/commands.h"
#include "serial/serial_state.h"
#include "sftp/commands.h"
#include "sftp/staging_folders.h"
#include "ssh/commands.h"
#include "ssh/ssh_state.h"
#include "stats/commands.h"
#include "stats/stats_state.h"
#include "sync/commands.h"
#include "sync/sync_state.h"
#include "sync_config/commands.h"
#include "tunnel/commands.h"
#include "tunnel/tunnel_state.h"
#include "vault/commands.h"
#include "vault/vault_files.h"
#include "vault/vault_state.h"
#include "wg/commands.h"
#include "wg/wg_state.h"
#include "windows/commands.h"

namespace hv {

Application::Application() {
  auto wg = WgState::create();
  global_wg_state().set(wg);
  auto mcp = McpState::create();
  // A second reference to the record managed below; it stays here until `take_setup_mcp` moves it
  // out.
  setup_mcp_ = mcp;

  // Kept in a local because its `connection_end` hooks must be attached before the record is
  // handed over.
  auto ssh = std::make_shared<SshState>();
  // The modules above ssh learn of a connection's end through its hooks.
  withdraw_on_connection_end(*ssh->connection_end);
  states().manage(ssh, "SshState");
  states().manage(std::make_shared<RdpState>(), "RdpState");
  states().manage(std::make_shared<SerialState>(), "SerialState");
  states().manage(std::make_shared<ExternalEditState>(), "ExternalEditState");
  states().manage(std::make_shared<StatsState>(), "StatsState");
  states().manage(std::make_shared<TunnelState>(), "TunnelState");
  states().manage(std::make_shared<VaultState>(), "VaultState");
  states().manage(std::make_shared<SyncState>(), "SyncState");
  states().manage(wg, "WgState");
  states().manage(mcp, "McpState");

  register_all_commands(commands());
}

Application::~Application() = default;

void setup_app(App& app, std::shared_ptr<McpState> mcp) {
  auto tmp = app.handle().temp_dir();
  reset_drag_folders(tmp);
  reset_edit_folder(tmp);
  recover_vault_folder(app.handle());
  // `take_setup_mcp` leaves null behind, so a second set-up would arrive here without a bridge and
  // skip this step.
  if (mcp) set_app_handle(std::move(mcp), app.shared_handle());
}

void register_all_commands(CommandRegistry& reg) {
  register_app_commands(reg);
  register_logging_commands(reg);
  register_windows_commands(reg);
  register_ssh_commands(reg);
  register_hostkey_commands(reg);
  register_sftp_commands(reg);
  register_external_edit_commands(reg);
  register_mcp_commands(reg);
  register_serial_commands(reg);
  register_wg_commands(reg);
  register_tunnel_commands(reg);
  register_vault_commands(reg);
  register_sync_config_commands(reg);
  register_sync_commands(reg);
  register_keys_commands(reg);
  register_rdp_commands(reg);
  register_ping_commands(reg);
  register_stats_commands(reg);
}

}  // namespace hv
