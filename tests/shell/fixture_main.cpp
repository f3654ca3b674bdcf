// halvaran-shell-fixture: the real shell with the fixture page compiled in and the test
// hooks on. Only the shell tests start it.
#include "shell/run.h"

int main(int argc, char** argv) { hv::shell::run(argc, argv, hv::shell::ShellOptions{.test_hooks = true}); }
