// One-off remote commands: each run opens a fresh session channel on a connection's SSH
// session, sends one "exec" request and collects what comes back, beside the interactive
// shell and SFTP traffic of the same connection. Serves the `ssh_exec` command, the SFTP
// owner-name look-up, key installation, the statistics sampler and the assistant bridge
// (which runs its commands with `collect_command_output` and nudges the user's prompt with
// `nudge_prompt`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/app_error.h"
#include "lib/dispatch.h"
#include "lib/runtime.h"
#include "ssh/session_actor.h"
#include "ssh/ssh_state.h"

namespace hv {

inline constexpr std::size_t kExecOutputCap = 4'194'304;
inline constexpr std::chrono::seconds kExecTimeout{30};

constexpr std::string_view kExecOutputCapText = "The server sent more output than this command can hold.";
constexpr std::string_view kCommandOutputCapText = "The command produced more output than can be held.";
// The time-out sentence with the number of seconds waited.
std::string exec_timeout_text(std::chrono::seconds waited);

struct CommandOutput {
  std::string output;                       // stdout and stderr in arrival order, UTF-8
  std::optional<std::uint32_t> exit_status;  // when the server sent one
  std::optional<std::string> exit_signal;    // the signal's name without "SIG", when one ended it
};

// Told of a run's channel once its command has been sent, so that another task can end
// the run early by closing the channel (the run then ends with the output it had).
using ExecChannelWatch = std::function<void(const std::shared_ptr<ActorChannel>&)>;

// The command's standard output as UTF-8 (invalid sequences become U+FFFD); standard error
// and the exit status are not looked at. Fails beyond 4 MiB of output. Ends at the end of
// the output. No time limit unless `deadline` is given (a passed deadline gives the
// actor's time-out error, see `is_timeout`).
Task<AppResult<std::string>> collect_exec_output(std::shared_ptr<SessionActor> handle, std::string command,
                                                 Deadline deadline = std::nullopt, ExecChannelWatch watch = {});

// `collect_exec_output` on the connection's session, given up after `timeout` (30 s; the
// parameter is for tests) with `exec_timeout_text`. An abandoned run's channel is closed;
// the session goes on.
Task<AppResult<std::string>> exec_with_timeout(const SshConnection& conn, std::string command,
                                               std::chrono::seconds timeout = kExecTimeout,
                                               ExecChannelWatch watch = {});

// Standard output and standard error together in arrival order, capped at 4 MiB, and the
// exit status or signal. Collects until the channel closes, so the exit status is kept
// whether the server sends it before or after the end of the output. No time limit unless
// `deadline` is given. `watch` learns of the channel once the command has been sent.
Task<AppResult<CommandOutput>> collect_command_output(std::shared_ptr<SessionActor> handle, std::string command,
                                                      Deadline deadline = std::nullopt, ExecChannelWatch watch = {});

// Sends one line feed into the shell of a connection that has one, so that the shell draws
// a fresh prompt; does nothing otherwise or when the shell loop has ended.
void nudge_prompt(const SshConnection& conn);

// Binds `ssh_exec`.
void register_exec_commands(CommandRegistry& reg);

}  // namespace hv
