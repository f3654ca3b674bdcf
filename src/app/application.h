// The assembled program: the composition root above every subsystem. It creates the
// process-wide WireGuard and assistant-bridge records, registers the ten state records in
// their order, binds every module's commands and runs the set-up hook. The window shell,
// the test driver and the tests build one `Application`; everything below sees it as `App`.
#pragma once

#include <memory>

#include "lib/app.h"

namespace hv {

struct McpState;

class Application : public App {
 public:
  // Creates WgState (published in global_wg_state at once), then McpState, then registers
  // the ten state records in their order and binds every command body that is built.
  Application();
  ~Application() override;

  // The reference that `run` keeps for the set-up hook.
  std::shared_ptr<McpState> take_setup_mcp() { return std::move(setup_mcp_); }

 private:
  std::shared_ptr<McpState> setup_mcp_;
};

// The set-up hook: re-creates this process's drag folder, removes other processes' drag
// folders older than a day, re-creates this process's edit folder, puts the vault's folder
// in order after a process that was cut short (recover_vault_folder), then gives the
// assistant bridge the application handle. Never fails.
void setup_app(App& app, std::shared_ptr<McpState> mcp);

// Binds the bodies of every module's commands.
void register_all_commands(CommandRegistry& reg);

}  // namespace hv
