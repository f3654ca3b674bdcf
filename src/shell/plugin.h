// The shell's plug-ins: each owns the commands "plugin:{name}|{command}" that the web UI
// calls through the same bridge as the application's commands. Calls arrive on the GTK
// thread; a plug-in may answer later, from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/json.h"

namespace hv::shell {

class GtkShell;

struct PluginCall {
  std::string command;  // the part after '|'
  Json args = Json::object();
  std::string window;  // the calling window's label
  // Exactly once: (true, value) resolves the call, (false, text) rejects it.
  std::function<void(bool ok, Json value)> reply;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Returns false, without answering, when the plug-in has no such command.
  virtual bool call(GtkShell& shell, PluginCall& call) = 0;
};

}  // namespace hv::shell
