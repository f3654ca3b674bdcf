// What a command body and the shell hold of the running program: the type-keyed registry of
// state records, the command registry and the window shell's handle. This is the ground
// floor's view of the application and names no subsystem; src/app assembles the real one
// (its records, its commands and its set-up hook) on top of it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/app_handle.h"
#include "lib/dispatch.h"
#include "lib/runtime.h"
#include "lib/state.h"
#include "lib/ticket_line.h"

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

  // The line of the calls that write one stored file, named by its file name (see
  // CommandRegistry::add_async); made on first use, kept as long as the application.
  TicketLine& line(std::string_view file) {
    std::lock_guard lk(lines_mu_);
    auto it = lines_.find(file);
    if (it == lines_.end()) it = lines_.emplace(std::string(file), std::make_unique<TicketLine>()).first;
    return *it->second;
  }

 private:
  std::mutex lines_mu_;
  std::map<std::string, std::unique_ptr<TicketLine>, std::less<>> lines_;
  StateRegistry states_;
  CommandRegistry commands_;
  std::shared_ptr<AppHandle> handle_;
};

}  // namespace hv
