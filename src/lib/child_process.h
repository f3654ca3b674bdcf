// Local programs this program starts and watches (the remote-desktop client, the ping
// program): an argument list handed to the program itself, never to a shell; only the
// standard streams 0-2 reach it; it leads a process group of its own, so that a wrapper
// script's children end with it. Waiting reaps exactly this child (through a pidfd and a
// wait for its pid), never other children of the process, such as the tests' peers.
// A child still running when its handle is dropped is killed with its whole group.
// Options give it /dev/null for input, pipes for its output (read on the runtime, each kept
// up to a bound) and environment entries of its own.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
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

struct SpawnOptions {
  // Standard input from /dev/null instead of this process's.
  bool null_stdin = false;
  // Standard output and standard error each into a pipe, read by `wait_with_output`.
  bool capture_output = false;
  // Set in the child's environment only, on top of this process's (an entry replaces a
  // variable of the same name). The program is still looked up in this process's PATH.
  std::vector<std::pair<std::string, std::string>> env;
};

// A child's end with what it wrote, each stream cut at ChildProcess::kOutputKept bytes.
struct ChildRun {
  ChildExit exit;
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Starts argv[0] (a path, or a name searched in PATH) with the rest as its arguments and
  // this process's environment, working folder and standard streams. A program that cannot
  // be started fails here, with the system's errno (ENOENT, EACCES, ...).
  static Expected<ChildProcess, int> spawn(const std::vector<std::string>& argv,
                                           const SpawnOptions& options = {});

  // Of each captured stream this much is kept; the rest is read and dropped, so that a
  // child writing without end neither blocks on a full pipe nor fills our memory.
  static constexpr std::size_t kOutputKept = 64 * 1024;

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
  // A wait cancelled by its caller (an awaitable operator's losing side) fails with
  // ECANCELED and leaves the child running.
  Task<Expected<ChildExit, int>> wait();

  // For a child spawned with `capture_output`, once: reads both pipes to their end while
  // waiting for the child, and answers when all three have ended. A grandchild holding a
  // pipe open keeps it waiting. Fails with the errno of a failed read or wait; cancelled,
  // it fails with ECANCELED and leaves the child running.
  Task<Expected<ChildRun, int>> wait_with_output();

  // Sends `sig` to the child's process group while the child is not yet reaped (after
  // that its id may name another process). False when nothing was sent.
  bool signal_group(int sig);

  // The state a handle shares with its waits; public only so that the helpers in
  // child_process.cpp can name it.
  struct Shared;

 private:
  explicit ChildProcess(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  void release();
  std::shared_ptr<Shared> s_;
};

}  // namespace hv
