#include "mcp/command_tool.h"

#include <atomic>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "lib/encoding.h"
#include "mcp/echo.h"
#include "mcp/grave.h"
#include "ssh/ssh_state.h"
#include "ssh/terminal_output.h"

namespace hv::mcp {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> g_timeout_for_tests{0};   // seconds; 0: none

std::chrono::seconds command_timeout() {
  auto t = g_timeout_for_tests.load();
  return t > 0 ? std::chrono::seconds(t) : kCommandTimeout;
}


std::string read_only_command_text(const std::string& name) {
  return fmt::format(
      "\u201c{}\u201d is shared read-only. Reading files and listings is allowed; running commands is not.", name);
}

std::string dropped_text(const std::string& name) {
  return fmt::format(
      "The connection to \u201c{}\u201d has dropped. The user has to reconnect it in Halvaran before anything can run "
      "there.",
      name);
}

std::string timeout_text(std::chrono::seconds waited) {
  return fmt::format("The command was accepted but never answered, and it was given up on after {}s.", waited.count());
}

// The running command, shared between the call and the task that collects its output.
// Whoever learns last of the channel and of the call's end makes the channel go.
struct RunningCommand {
  explicit RunningCommand(const asio::any_io_executor& ex) : done(ex, 1) {}

  // Delivered once by the collecting task; `done` then wakes the call.
  void finish(AppResult<CommandOutput> r) {
    {
      std::lock_guard lk(mu);
      result.emplace(std::move(r));
      finished = true;
    }
    done.try_send(boost::system::error_code{});
  }
  std::optional<AppResult<CommandOutput>> take() {
    std::lock_guard lk(mu);
    return std::exchange(result, std::nullopt);
  }
  void adopt(const std::shared_ptr<ActorChannel>& ch) {
    std::optional<bool> end;
    {
      std::lock_guard lk(mu);
      channel = ch;
      end = ending;
    }
    if (end) end_channel(ch, *end);
  }
  // The call is over: the command is stopped with "TERM" when `signal`, else only its
  // channel closed (a command that was given up on may be long approved work).
  void stop(bool signal) {
    std::shared_ptr<ActorChannel> ch;
    {
      std::lock_guard lk(mu);
      if (ending || finished) return;
      ending = signal;
      ch = channel;
    }
    if (ch) end_channel(ch, signal);
  }

  static Task<void> signal_and_close(std::shared_ptr<ActorChannel> ch, bool signal) {
    if (signal) {
      std::string name = "TERM";
      auto sent = co_await ch->send_signal(std::move(name));
      (void)sent;  // a channel that has gone has nothing left to stop
    }
    auto closed = co_await ch->close();
    (void)closed;
  }
  // In a task of its own: the call may already be cancelled, and then awaits nothing more.
  static void end_channel(const std::shared_ptr<ActorChannel>& ch, bool signal) {
    Runtime::global().spawn(signal_and_close(ch, signal));
  }

  std::mutex mu;
  std::optional<AppResult<CommandOutput>> result;
  std::shared_ptr<ActorChannel> channel;
  std::optional<bool> ending;  // set once the call is over: whether to signal
  bool finished = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

Task<void> collect(std::shared_ptr<SessionActor> handle, std::string line, Clock::time_point deadline,
                   std::shared_ptr<RunningCommand> run) {
  std::weak_ptr<RunningCommand> owner = run;
  ExecChannelWatch watch = [owner](const std::shared_ptr<ActorChannel>& ch) {
    if (auto r = owner.lock()) r->adopt(ch);
  };
  auto out = co_await collect_command_output(std::move(handle), std::move(line), deadline, std::move(watch));
  run->finish(std::move(out));
}

// Stops the command unless its result was taken, whether the call returns or is cancelled.
struct StopUnlessFinished {
  std::shared_ptr<RunningCommand> run;
  bool signal = true;
  ~StopUnlessFinished() { run->stop(signal); }
};

// Waits for the command, reporting progress; the command's channel is abandoned at the
// time-out and signalled when the call is cancelled.
Task<AppResult<CommandOutput>> run_bounded(std::shared_ptr<SessionActor> handle, std::string line,
                                           const CallContext& context) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  const auto timeout = command_timeout();
  const auto deadline = Clock::now() + timeout;
  auto run = std::make_shared<RunningCommand>(ex);
  StopUnlessFinished guard{run};
  Runtime::global().spawn(collect(std::move(handle), std::move(line), deadline, run));
  asio::steady_timer timer(ex);
  for (;;) {
    auto next = deadline;
    if (context.progress) next = std::min(deadline, Clock::now() + progress_interval());
    timer.expires_at(next);
    // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
    auto finished = run->done.async_receive(asio::as_tuple(asio::use_awaitable));
    auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto raced = co_await (std::move(finished) || std::move(tick));
    if (auto r = run->take()) {
      if (!*r && is_timeout(r->error()) && Clock::now() >= deadline)
        co_return unexpected(AppError::other(timeout_text(timeout)));
      co_return std::move(*r);
    }
    auto ec = raced.index() == 0 ? std::get<0>(std::get<0>(raced)) : std::get<0>(std::get<1>(raced));
    // Cancelled: the guard sends the signal. Nothing may be awaited any more.
    if (ec) co_return unexpected(AppError::other("The call was cancelled."));
    if (Clock::now() >= deadline) {
      guard.signal = false;
      co_return unexpected(AppError::other(timeout_text(timeout)));
    }
    context.report_progress(kRunningProgressText);
  }
}

}  // namespace

namespace {
bool has_cwd(const RunCommand& args) { return args.cwd && !trim_unicode(*args.cwd).empty(); }
}  // namespace

std::string command_line_of(const RunCommand& args) {
  if (has_cwd(args))
    // "--" ends cd's options: a cwd of "-P" or "-L" would otherwise be taken as one and the
    // command run in the login folder, and "-" would mean the previous folder.
    return fmt::format("cd -- {} && {}", quote_shell_arg(*args.cwd), args.command);
  return args.command;
}

std::string command_echo_of(const RunCommand& args) {
  if (has_cwd(args))
    return fmt::format("cd -- {} && {}", neutralise_name_for_terminal(quote_shell_arg(*args.cwd)),
                       neutralise_for_terminal(args.command));
  return neutralise_for_terminal(args.command);
}

std::string command_result_text(const CommandOutput& output) {
  std::string text = cap_tool_output(output.output);
  if (output.exit_status && *output.exit_status != 0) text += fmt::format("\n\n(exit code {})", *output.exit_status);
  if (output.exit_signal) text += fmt::format("\n\n(killed by signal {})", *output.exit_signal);
  return text;
}

Task<ToolOutcome> run_ssh_command(RunCommand args, std::shared_ptr<SshState> ssh, CallContext context) {
  auto state_or = current_mcp_state();
  if (!state_or) co_return tool_error(state_or.error());
  std::shared_ptr<McpState> state = std::move(*state_or);
  auto entry = co_await resolve_shared_session(*state, args.session);
  if (!entry) co_return tool_error(entry.error());
  if (entry->mode == ShareMode::ReadOnly) co_return tool_error(read_only_command_text(entry->name));
  auto conn_or = co_await connection_for_tool(*state, ssh.get(), entry->connection_id);
  if (!conn_or) co_return tool_error(conn_or.error());
  std::shared_ptr<SshConnection> conn = std::move(*conn_or);
  if (conn->handle->is_closed()) co_return tool_error(dropped_text(entry->name));
  if (!conn->has_shell)
    co_return tool_error(fmt::format("\u201c{}\u201d is a file-transfer session with no shell.", entry->name));

  std::string line = command_line_of(args);
  if (entry->mode == ShareMode::Ask || is_grave_command(line)) {
    std::vector<std::string> lines{fmt::format("as {}@{}", conn->username, conn->host)};
    auto allowed = co_await ask_with_progress(*state, *entry, conn->host, "run a command", line, std::move(lines),
                                              context);
    if (!allowed) co_return tool_error(allowed.error());
    // The share may have been withdrawn or narrowed while the user decided.
    auto now = co_await share_now(*state, *entry, args.session);
    if (!now) co_return tool_error(now.error());
    if (now->mode == ShareMode::ReadOnly) co_return tool_error(read_only_command_text(now->name));
    if (conn->handle->is_closed()) co_return tool_error(dropped_text(entry->name));
  }

  // The echo ends on a fresh line; nothing is typed into the user's shell, where a line
  // feed would run whatever half-typed line or prompt is waiting there.
  if (auto app = state->app_handle.get()) {
    std::string echo = "[Claude] $ " + command_echo_of(args);
    co_await echo_to_terminal(*app, *conn, entry->connection_id, echo);
  }

  auto out = co_await run_bounded(conn->handle, std::move(line), context);
  if (!out) co_return tool_error(out.error());
  co_return ToolOutcome{ToolOutcome::Kind::Text, 0, command_result_text(*out)};
}

void set_command_timeout_for_tests(std::optional<std::chrono::seconds> timeout) {
  g_timeout_for_tests = timeout ? timeout->count() : 0;
}


}  // namespace hv::mcp
