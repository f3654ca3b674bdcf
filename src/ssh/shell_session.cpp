#include "ssh/shell_session.h"

#include <deque>
#include <variant>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "lib/app.h"
#include "lib/encoding.h"
#include "logging/session_log.h"
#include "ssh/connect.h"
#include "ssh/shell_loop.h"
#include "ssh/ssh_state.h"

namespace hv {

namespace {

// What the reader and the writer hand to the loop.
struct LoopEvent {
  enum class Kind : std::uint8_t { Channel, InputEnded, WriteFailed };
  Kind kind = Kind::Channel;
  ChannelEvent channel;
};

// The loop's inbox. Everything that touches it runs on the loop's strand, so it needs no
// lock; waits are resumed through completions posted to that strand.
class LoopMailbox {
 public:
  // The reader stops taking channel events while this much output waits in the inbox, so
  // the channel's own back-pressure (window and buffer limits) still reaches the server.
  static constexpr std::size_t kHighWater = 1'048'576;

  bool closed() const { return closed_; }

  void push(LoopEvent e) {
    if (closed_) return;
    queued_bytes_ += e.channel.data.size();
    items_.push_back(std::move(e));
    wake(waiter_);
  }

  // The next event; none when `deadline` passes first.
  Task<std::optional<LoopEvent>> next(Deadline deadline) {
    if (items_.empty()) {
      auto c = std::make_shared<detail::Completion<bool>>();
      waiter_ = c;
      (void)co_await detail::await_completion<bool>(c, deadline);
      if (waiter_ == c) waiter_.reset();
    }
    if (items_.empty()) co_return std::nullopt;
    LoopEvent e = std::move(items_.front());
    items_.pop_front();
    queued_bytes_ -= e.channel.data.size();
    if (queued_bytes_ <= kHighWater / 2) wake(room_waiter_);
    co_return std::optional<LoopEvent>(std::move(e));
  }

  Task<void> wait_room() {
    if (closed_ || queued_bytes_ <= kHighWater) co_return;
    auto c = std::make_shared<detail::Completion<bool>>();
    room_waiter_ = c;
    (void)co_await detail::await_completion<bool>(c, std::nullopt);
  }

  void close() {
    closed_ = true;
    items_.clear();
    queued_bytes_ = 0;
    wake(room_waiter_);
    wake(waiter_);
  }

 private:
  static void wake(std::shared_ptr<detail::Completion<bool>>& w) {
    if (!w) return;
    auto c = std::move(w);
    w.reset();
    c->complete(AppResult<bool>(true));
  }

  std::deque<LoopEvent> items_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
  std::shared_ptr<detail::Completion<bool>> waiter_;
  std::shared_ptr<detail::Completion<bool>> room_waiter_;
};

Task<void> read_channel(std::shared_ptr<ActorChannel> channel, std::shared_ptr<LoopMailbox> mailbox) {
  for (;;) {
    ChannelEvent ev = co_await channel->next();
    const bool last = ev.kind == ChannelEvent::Kind::Closed;
    if (mailbox->closed()) co_return;
    mailbox->push(LoopEvent{LoopEvent::Kind::Channel, std::move(ev)});
    if (last) co_return;
    co_await mailbox->wait_room();
  }
}

Task<void> write_input(std::shared_ptr<ActorChannel> channel, std::shared_ptr<ShellInputQueue::Receiver> input,
                       std::shared_ptr<LoopMailbox> mailbox) {
  for (;;) {
    auto msg = co_await input->recv();
    if (mailbox->closed()) co_return;
    if (!msg || std::holds_alternative<ShellInput::Close>(msg->value)) {
      mailbox->push(LoopEvent{LoopEvent::Kind::InputEnded, {}});
      co_return;
    }
    if (auto* data = std::get_if<ShellInput::Data>(&msg->value)) {
      auto written = co_await channel->write(std::move(data->bytes));
      if (!written) {
        // When the whole session has gone the reader reports that, with the better reason.
        if (!mailbox->closed() && !channel->actor()->is_closed())
          mailbox->push(LoopEvent{LoopEvent::Kind::WriteFailed, {}});
        co_return;
      }
    } else if (auto* size = std::get_if<ShellInput::Resize>(&msg->value)) {
      (void)co_await channel->change_pty_size(clamp_terminal_cells(size->cols), clamp_terminal_cells(size->rows));
    }
  }
}

Task<void> close_channel(std::shared_ptr<ActorChannel> channel) { (void)co_await channel->close(); }

// After a hang-up (the user's disconnect) the command closes the session, so the channel's
// close (or a failed write) may reach the loop before the writer gets to the user's Close,
// or the writer, stuck in a write, never does; that end is the user's. Asked only of the
// events that end a session, not of every chunk of output.
ShellLoopCore::Step apply(ShellLoopCore& core, const LoopEvent& e, const ShellInputQueue::Receiver& input,
                          LoopClock::time_point now) {
  switch (e.kind) {
    case LoopEvent::Kind::InputEnded: return core.on_input_closed();
    case LoopEvent::Kind::WriteFailed: return input.hung_up() ? core.on_input_closed() : core.on_write_failed();
    case LoopEvent::Kind::Channel: break;
  }
  const auto& ev = e.channel;
  switch (ev.kind) {
    case ChannelEvent::Kind::Stdout:
    case ChannelEvent::Kind::Stderr: return core.on_output(ev.data, now);
    case ChannelEvent::Kind::ExitStatus: return core.on_exit_status(ev.exit_status, now);
    case ChannelEvent::Kind::Eof: return core.on_eof(now);
    case ChannelEvent::Kind::Closed:
      return input.hung_up() ? core.on_input_closed() : core.on_closed(ev.error.has_value());
    case ChannelEvent::Kind::ExitSignal: break;
  }
  return {};
}

}  // namespace

Task<void> flush_terminal_output(AppHandle& app, const std::string& connection_id, std::vector<std::uint8_t> chunk,
                                 const SharedScrollback& scrollback) {
  std::string b64 = base64_encode(chunk);
  append_session_log(connection_id, chunk);
  co_await push_terminal_output(app, connection_id, b64, chunk, scrollback);
}

Task<void> run_shell_session(std::shared_ptr<AppHandle> app, std::shared_ptr<const ConnectionEndHooks> ends,
                             std::string connection_id, std::shared_ptr<ActorChannel> channel,
                             ShellInputQueue::Receiver input, SharedScrollback scrollback) {
  auto ex = co_await asio::this_coro::executor;
  auto mailbox = std::make_shared<LoopMailbox>();
  auto receiver = std::make_shared<ShellInputQueue::Receiver>(std::move(input));
  asio::co_spawn(ex, read_channel(channel, mailbox), asio::detached);
  asio::co_spawn(ex, write_input(channel, receiver, mailbox), asio::detached);

  ShellLoopCore core;
  while (!core.finished()) {
    auto e = co_await mailbox->next(core.next_wake());
    auto now = LoopClock::now();
    auto step = e ? apply(core, *e, *receiver, now) : core.on_time(now);
    if (step.chunk) co_await flush_terminal_output(*app, connection_id, std::move(*step.chunk), scrollback);
    // A steady stream of events must not hold a due batch back.
    if (auto wake = core.next_wake(); wake && *wake <= LoopClock::now()) {
      auto timed = core.on_time(LoopClock::now());
      if (timed.chunk) co_await flush_terminal_output(*app, connection_id, std::move(*timed.chunk), scrollback);
    }
  }

  // From here on sends into the queue fail, before the web UI hears of the end.
  mailbox->close();
  receiver->release();
  co_await ends->announce(connection_id);
  emit_terminal_closed(*app, connection_id, core.reason());
  // Lets the reader go (it waits on the channel) once the channel is closed on the wire.
  Runtime::global().spawn(close_channel(std::move(channel)));
}

void start_shell_session(std::shared_ptr<AppHandle> app, std::shared_ptr<const ConnectionEndHooks> ends,
                         std::string connection_id, std::shared_ptr<ActorChannel> channel,
                         ShellInputQueue::Receiver input, SharedScrollback scrollback) {
  auto strand = asio::make_strand(Runtime::global().executor());
  asio::co_spawn(strand,
                 run_shell_session(std::move(app), std::move(ends), std::move(connection_id), std::move(channel),
                                   std::move(input), std::move(scrollback)),
                 asio::detached);
}

Task<void> watch_connection_end(std::shared_ptr<AppHandle> app, std::shared_ptr<const ConnectionEndHooks> ends,
                                std::string connection_id, std::weak_ptr<SessionActor> session,
                                std::chrono::milliseconds period) {
  for (;;) {
    co_await sleep_for(period);
    bool ended = false;
    {
      // Held only for the look: a reference kept across the sleep would keep the actor (its
      // thread, its buffers and, when nobody closed it, its connection) for up to a period
      // after everyone else let it go.
      auto handle = session.lock();
      if (!handle || handle.use_count() == 1) co_return;
      ended = handle->is_closed();
    }
    if (ended) {
      co_await ends->announce(connection_id);
      emit_terminal_closed(*app, connection_id, kReasonRemoteClosed);
      co_return;
    }
  }
}

namespace {

Task<CommandOutcome> ssh_write(CommandContext& ctx) {
  HV_CO_ARG(connection_id, std::string, "connectionId");
  HV_CO_ARG(data, jr::AnyText, "data");
  auto conn = co_await lookup_connection(ctx.app.state<SshState>(), connection_id);
  if (!conn) co_return answer_error(conn.error());
  ShellInput msg{ShellInput::Data{std::vector<std::uint8_t>(data.begin(), data.end())}};
  if (!(*conn)->input.send(std::move(msg))) co_return answer_error(AppError::other(kShellChannelClosed));
  co_return Json(nullptr);
}

Task<CommandOutcome> ssh_resize(CommandContext& ctx) {
  HV_CO_ARG(connection_id, std::string, "connectionId");
  HV_CO_ARG(cols, std::uint32_t, "cols");
  HV_CO_ARG(rows, std::uint32_t, "rows");
  auto conn = co_await lookup_connection(ctx.app.state<SshState>(), connection_id);
  if (!conn) co_return answer_error(conn.error());
  ShellInput msg{ShellInput::Resize{cols, rows}};
  if (!(*conn)->input.send(std::move(msg))) co_return answer_error(AppError::other(kShellChannelClosed));
  co_return Json(nullptr);
}

Task<CommandOutcome> ssh_scrollback(CommandContext& ctx) {
  HV_CO_ARG(connection_id, std::string, "connectionId");
  auto conn = co_await lookup_connection(ctx.app.state<SshState>(), connection_id);
  if (!conn) co_return answer_error(conn.error());
  auto backlog = co_await terminal_backlog((*conn)->scrollback);
  co_return to_json(backlog);
}

Task<CommandOutcome> ssh_disconnect(CommandContext& ctx) {
  HV_CO_ARG(connection_id, std::string, "connectionId");
  close_session_log(connection_id);
  std::shared_ptr<SshConnection> removed;
  {
    auto map = co_await ctx.app.state<SshState>().connections.write();
    auto it = map->find(connection_id);
    if (it != map->end()) {
      removed = std::move(it->second);
      map->erase(it);
    }
  }
  if (removed) {
    // The loop must know it was the user before the session's close can reach it.
    (void)removed->input.hang_up(ShellInput{ShellInput::Close{}});
    close_chain(removed->handle, removed->jump_handles);
  }
  co_return Json(nullptr);
}

}  // namespace

void register_shell_commands(CommandRegistry& reg) {
  reg.add_async("ssh_connect", ssh_connect_command);
  reg.add_async("ssh_write", ssh_write);
  reg.add_async("ssh_resize", ssh_resize);
  reg.add_async("ssh_scrollback", ssh_scrollback);
  reg.add_async("ssh_disconnect", ssh_disconnect);
}

}  // namespace hv
