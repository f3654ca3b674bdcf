// Start-up without the window: the state records of every subsystem in their order, the
// command registry, the process-wide slots and the set-up hook. The window shell builds an
// App, hands it its AppHandle and calls `setup_app` once before it delivers any command.
#pragma once

#include <memory>

#include "lib/app_handle.h"
#include "lib/dispatch.h"
#include "lib/runtime.h"
#include "lib/state.h"

namespace hv {

struct WgState;
struct McpState;

class App {
 public:
  // Creates WgState (published in global_wg_state at once), then McpState, then registers
  // the ten state records in their order and binds every command body that is built.
  App();
  ~App();

  StateRegistry& states() { return states_; }
  const CommandRegistry& commands() const { return commands_; }
  Runtime& runtime() { return Runtime::global(); }

  // The shell's handle; empty until the shell hands it over (tests set a recording double).
  AppHandle& handle() { return *handle_; }
  std::shared_ptr<AppHandle> shared_handle() const { return handle_; }
  void set_handle(std::shared_ptr<AppHandle> h) { handle_ = std::move(h); }

  template <class T>
  T& state() { return states_.get<T>(); }

  // The reference that `run` keeps for the set-up hook.
  std::shared_ptr<McpState> take_setup_mcp() { return std::move(setup_mcp_); }

 private:
  StateRegistry states_;
  CommandRegistry commands_;
  std::shared_ptr<AppHandle> handle_;
  std::shared_ptr<McpState> setup_mcp_;
};

// The set-up hook: re-creates this process's drag folder, removes other processes' drag
// folders older than a day, re-creates this process's edit folder, then gives the
// assistant bridge the application handle. Never fails.
void setup_app(App& app, std::shared_ptr<McpState> mcp);

// Binds the bodies of every module's commands.
void register_all_commands(CommandRegistry& reg);

}  // namespace hv
