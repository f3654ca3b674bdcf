// What a command body and the shell hold of the running program: the type-keyed registry of
// state records, the command registry and the window shell's handle. This is the ground
// floor's view of the application and names no subsystem; src/app assembles the real one
// (its records, its commands and its set-up hook) on top of it.
#pragma once

#include <memory>

#include "lib/app_handle.h"
#include "lib/dispatch.h"
#include "lib/runtime.h"
#include "lib/state.h"

namespace hv {

class App {
 public:
  App() = default;
  virtual ~App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  StateRegistry& states() { return states_; }
  const CommandRegistry& commands() const { return commands_; }
  CommandRegistry& commands() { return commands_; }
  Runtime& runtime() { return Runtime::global(); }

  // The shell's handle; empty until the shell hands it over (tests set a recording double).
  AppHandle& handle() { return *handle_; }
  std::shared_ptr<AppHandle> shared_handle() const { return handle_; }
  void set_handle(std::shared_ptr<AppHandle> h) { handle_ = std::move(h); }

  template <class T>
  T& state() { return states_.get<T>(); }

 private:
  StateRegistry states_;
  CommandRegistry commands_;
  std::shared_ptr<AppHandle> handle_;
};

}  // namespace hv
