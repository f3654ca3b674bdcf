#include "ssh/exec.h"

#include <fmt/format.h>

#include "lib/app.h"
#include "lib/encoding.h"

namespace hv {

namespace {

// libssh's text for an exec request that the server answered with a failure (its error
// code is not reachable through the actor).
constexpr std::string_view kExecDenied = "Channel request exec failed";

enum class Collect { StdoutOnly, Everything };

// Opens the channel and sends the exec request. A refusal is not an error of its own: the
// run then waits for the channel's end like any other.
Task<AppResult<std::shared_ptr<ActorChannel>>> start_exec(const std::shared_ptr<SessionActor>& handle,
                                                          std::string command, Deadline deadline) {
  auto channel = co_await handle->open_session(deadline);
  if (!channel) co_return unexpected(channel.error());
  auto sent = co_await (*channel)->request_exec(std::move(command), deadline);
  if (!sent && !(sent.error().kind() == AppError::Kind::Ssh && sent.error().message() == kExecDenied))
    co_return unexpected(sent.error());
  co_return std::move(*channel);
}

Task<std::optional<ChannelEvent>> next_event(ActorChannel& channel, Deadline deadline) {
  if (deadline) co_return co_await channel.next(*deadline);
  co_return co_await channel.next();
}

AppError timed_out() { return AppError::ssh(std::string(kTimedOutText)); }

}  // namespace

std::string exec_timeout_text(std::chrono::seconds waited) {
  return fmt::format(
      "The server accepted the command but never answered, and it was given up on after {}s. Some servers offer "
      "file transfer only and ignore anything else asked of them.",
      waited.count());
}

Task<AppResult<std::string>> collect_exec_output(std::shared_ptr<SessionActor> handle, std::string command,
                                                 Deadline deadline, ExecChannelWatch watch) {
  auto opened = co_await start_exec(handle, std::move(command), deadline);
  if (!opened) co_return unexpected(opened.error());
  std::shared_ptr<ActorChannel> channel = std::move(*opened);
  if (watch) watch(channel);
  std::string out;
  for (;;) {
    auto ev = co_await next_event(*channel, deadline);
    if (!ev) co_return unexpected(timed_out());  // dropping the channel closes it
    switch (ev->kind) {
      case ChannelEvent::Kind::Stdout:
        out.append(ev->data.begin(), ev->data.end());
        if (out.size() > kExecOutputCap) co_return unexpected(AppError::other(std::string(kExecOutputCapText)));
        break;
      case ChannelEvent::Kind::Eof:
        co_return utf8_lossy(out);
      case ChannelEvent::Kind::Closed:
        // A session that ended under the run has lost the rest of the output.
        if (ev->error) co_return unexpected(*ev->error);
        co_return utf8_lossy(out);
      default:
        break;
    }
  }
}

Task<AppResult<std::string>> exec_with_timeout(const SshConnection& conn, std::string command,
                                               std::chrono::seconds timeout, ExecChannelWatch watch) {
  auto deadline = deadline_in(timeout);
  auto r = co_await collect_exec_output(conn.handle, std::move(command), deadline, std::move(watch));
  if (!r && is_timeout(r.error()) && SshClock::now() >= *deadline)
    co_return unexpected(AppError::other(exec_timeout_text(timeout)));
  co_return r;
}

Task<AppResult<CommandOutput>> collect_command_output(std::shared_ptr<SessionActor> handle, std::string command,
                                                      Deadline deadline, ExecChannelWatch watch) {
  auto opened = co_await start_exec(handle, std::move(command), deadline);
  if (!opened) co_return unexpected(opened.error());
  std::shared_ptr<ActorChannel> channel = std::move(*opened);
  if (watch) watch(channel);
  std::string out;
  CommandOutput result;
  bool eof = false;
  // OpenSSH's sshd sends the exit status after its EOF when the output was large, so the
  // run goes on past EOF until the channel closes (or both EOF and a status are in).
  for (;;) {
    auto ev = co_await next_event(*channel, deadline);
    if (!ev) co_return unexpected(timed_out());
    bool done = false;
    switch (ev->kind) {
      case ChannelEvent::Kind::Stdout:
      case ChannelEvent::Kind::Stderr:
        out.append(ev->data.begin(), ev->data.end());
        if (out.size() > kExecOutputCap) co_return unexpected(AppError::other(std::string(kCommandOutputCapText)));
        break;
      case ChannelEvent::Kind::ExitStatus:
        result.exit_status = ev->exit_status;
        done = eof;
        break;
      case ChannelEvent::Kind::ExitSignal:
        result.exit_signal = ev->signal;
        done = eof;
        break;
      case ChannelEvent::Kind::Eof:
        eof = true;
        done = result.exit_status.has_value() || result.exit_signal.has_value();
        break;
      case ChannelEvent::Kind::Closed:
        if (ev->error && !eof) co_return unexpected(*ev->error);
        done = true;
        break;
      default:
        break;
    }
    if (done) break;
  }
  result.output = utf8_lossy(out);
  co_return result;
}

void nudge_prompt(const SshConnection& conn) {
  if (!conn.has_shell) return;
  conn.input.send(ShellInput{ShellInput::Data{{0x0A}}});
}

void register_exec_commands(CommandRegistry& reg) {
  reg.add_async("ssh_exec", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(connection_id, std::string, "connectionId");
    HV_CO_ARG(command, std::string, "command");
    auto& state = ctx.app.state<SshState>();
    auto conn = co_await lookup_connection(state, connection_id);
    if (!conn) co_return answer_error(conn.error());
    co_return answer(co_await exec_with_timeout(**conn, std::move(command)));
  });
}

}  // namespace hv
