// The life of a connection after ssh_connect: the shell session loop that carries a shell
// channel's output to the terminal events in batches and the user's typing, resizes and
// disconnect into the channel; the watcher that notices the end of a connection without a
// shell; and the terminal commands ssh_write, ssh_resize, ssh_scrollback and
// ssh_disconnect (bound together with ssh_connect by `register_shell_commands`).
//
// The loop runs as three coroutines on one strand: a reader that takes the channel's
// events, a writer that takes the input queue and writes into the channel in queue order,
// and the loop itself, which batches output and decides the end (shell_loop.h). A write
// that waits for window space holds up only the writer, so output keeps flowing while a
// large paste goes out to a program that echoes it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/app_handle.h"
#include "lib/dispatch.h"
#include "lib/runtime.h"
#include "ssh/connection_end.h"
#include "ssh/session_actor.h"
#include "ssh/shell_input.h"
#include "ssh/terminal_output.h"

namespace hv {

inline constexpr std::chrono::seconds kConnectionWatchPeriod{10};
inline constexpr const char* kShellChannelClosed = "Shell channel is closed";

// Serves an opened shell channel until the session ends, then announces the end to `ends`
// and emits "ssh://closed". Must run on a strand (use `start_shell_session`).
Task<void> run_shell_session(std::shared_ptr<AppHandle> app, std::shared_ptr<const ConnectionEndHooks> ends,
                             std::string connection_id, std::shared_ptr<ActorChannel> channel,
                             ShellInputQueue::Receiver input, SharedScrollback scrollback);
// Starts `run_shell_session` on a strand of its own; nobody waits for it.
void start_shell_session(std::shared_ptr<AppHandle> app, std::shared_ptr<const ConnectionEndHooks> ends,
                         std::string connection_id, std::shared_ptr<ActorChannel> channel,
                         ShellInputQueue::Receiver input, SharedScrollback scrollback);

// One delivered chunk: session log, scrollback, sequence number and "ssh://data".
Task<void> flush_terminal_output(AppHandle& app, const std::string& connection_id, std::vector<std::uint8_t> chunk,
                                 const SharedScrollback& scrollback);

// Looks every `period` whether the session of a connection without a shell has ended
// (then the end is announced to `ends`, and "ssh://closed" with "Connection closed by the
// remote host" follows) or whether nobody but the watcher refers to it any more (then it
// ends quietly). The watcher holds the session
// weakly between its looks: the last holder's release (ssh_disconnect's, or the end of the
// application holding the record) ends the session and its thread at once, not a period
// later.
Task<void> watch_connection_end(std::shared_ptr<AppHandle> app, std::shared_ptr<const ConnectionEndHooks> ends,
                                std::string connection_id, std::weak_ptr<SessionActor> session,
                                std::chrono::milliseconds period = kConnectionWatchPeriod);

// ssh_connect, ssh_write, ssh_resize, ssh_scrollback, ssh_disconnect.
void register_shell_commands(CommandRegistry& reg);

}  // namespace hv
