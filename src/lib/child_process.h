// Local programs this program starts and watches (the remote-desktop client, the ping
// program): an argument list handed to the program itself, never to a shell; only the
// standard streams 0-2 reach it; it leads a process group of its own, so that a wrapper
// script's children end with it. Waiting reaps exactly this child (through a pidfd and a
// wait for its pid), never other children of the process, such as the tests' peers.
// A child still running when its handle is dropped is killed with its whole group.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_error.h"
#include "lib/runtime.h"

namespace hv {

// How a child ended: an exit code, or the signal that killed it.
struct ChildExit {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
};

// "SIGSEGV" for 11; "signal {n}" for a number the C library has no name for.
std::string signal_name(int sig);

class ChildProcess {
 public:
  // Starts argv[0] (a path, or a name searched in PATH) with the rest as its arguments and
  // this process's environment, working folder and standard streams. A program that cannot
  // be started fails here, with the system's errno (ENOENT, EACCES, ...).
  static Expected<ChildProcess, int> spawn(const std::vector<std::string>& argv);

  ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const;
  bool running() const;

  // Waits, without blocking a worker, until the child ends, and reaps it. One wait at a
  // time; a wait after the child was reaped answers the same outcome again. Fails with the
  // system's errno when the child cannot be waited for.
  Task<Expected<ChildExit, int>> wait();

  // Sends `sig` to the child's process group while the child is not yet reaped (after
  // that its id may name another process). False when nothing was sent.
  bool signal_group(int sig);

 private:
  struct Shared;
  explicit ChildProcess(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  void release();
  std::shared_ptr<Shared> s_;
};

}  // namespace hv
