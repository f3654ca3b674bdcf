// halvaran: the desktop program.
#include "shell/run.h"

int main(int argc, char** argv) { hv::shell::run(argc, argv); }
