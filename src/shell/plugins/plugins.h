// The shell's plug-ins, added in this order: opener, dialog, clipboard, updater, process,
// drag. Each file's top comment documents its call surface.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shell/gtk_shell.h"

namespace hv::shell {

std::unique_ptr<Plugin> make_opener_plugin();
// The opener's open_path: an existing absolute path handed to xdg-open, or to the program
// of that name on PATH; started from an argument vector, never through a shell.
Expected<void, std::string> open_local_path(const std::string& path, const std::optional<std::string>& program);
std::unique_ptr<Plugin> make_dialog_plugin();
std::unique_ptr<Plugin> make_clipboard_plugin();
std::unique_ptr<Plugin> make_updater_plugin();
std::unique_ptr<Plugin> make_process_plugin(int argc, char** argv);
std::unique_ptr<Plugin> make_drag_plugin();

inline void add_default_plugins(GtkShell& shell, int argc, char** argv) {
  shell.add_plugin(make_opener_plugin());
  shell.add_plugin(make_dialog_plugin());
  shell.add_plugin(make_clipboard_plugin());
  shell.add_plugin(make_updater_plugin());
  shell.add_plugin(make_process_plugin(argc, argv));
  shell.add_plugin(make_drag_plugin());
}

}  // namespace hv::shell
