// plugin:process — the program's own process.
//   restart {} -> does not answer: the program is started again in place (the same
//                 executable, /proc/self/exe, with the same arguments) by re-executing it
//   exit {code?: integer} -> ends the program with `code` (default 0)
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "shell/plugins/plugins.h"

namespace hv::shell {
namespace {

class ProcessPlugin : public Plugin {
 public:
  ProcessPlugin(int argc, char** argv) : args_(argv, argv + argc) {}
  std::string_view name() const override { return "process"; }
  bool call(GtkShell& shell, PluginCall& c) override {
    if (c.command == "restart") {
      std::vector<char*> argv;
      for (auto& a : args_) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::fflush(stdout);
      std::fflush(stderr);
      execv("/proc/self/exe", argv.data());
      c.reply(false, Json(fmt::format("could not restart: {} (os error {})", std::strerror(errno), errno)));
      return true;
    }
    if (c.command == "exit") {
      int code = 0;
      if (auto it = c.args.find("code"); it != c.args.end() && it->is_number_integer()) code = it->get<int>();
      c.reply(true, Json(nullptr));
      shell.exit(code);
      return true;
    }
    return false;
  }

 private:
  std::vector<std::string> args_;
};

}  // namespace

std::unique_ptr<Plugin> make_process_plugin(int argc, char** argv) {
  return std::make_unique<ProcessPlugin>(argc, argv);
}

}  // namespace hv::shell
