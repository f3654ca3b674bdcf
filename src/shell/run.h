// Start-up of the windowed program: the application core, the shell and its plug-ins, the
// generated context (built on a thread with an 8 MiB stack), the main window, the set-up
// hook and the GTK loop. Never returns: the process ends with the loop's exit code, or
// with 101 when start-up fails.
#pragma once

#include "shell/gtk_shell.h"

namespace hv::shell {

[[noreturn]] void run(int argc, char** argv, ShellOptions options = {});

}  // namespace hv::shell
