// Channel requests (pty, shell, exec, subsystem, env, window change) driven to their answer,
// and the operations queued on a channel: writes, EOF, close, the receive window and the
// reading of its events.
#include "ssh/session_actor.h"

#include <algorithm>

#include <fmt/format.h>

#include "ssh/actor_internal.h"

namespace hv {

namespace {

// A request larger than the peer takes in one packet would make it drop the whole
// connection (or do nothing at all), so such a request is refused before it is sent, with
// `too_long(limit)`: `payload` is the request's size on the wire.
struct RequestSize {
  std::size_t payload = 0;
  std::function<AppError(std::size_t limit)> too_long;
};

// The payload of a channel request: its type, recipient channel, request name, want-reply
// flag, and the fields that follow.
constexpr std::size_t request_payload(std::string_view name, std::size_t fields) {
  // Counts the name's own u32 length as well as its bytes: for "exec" with 4 bytes of fields this
  // is 1 + 4 + 4 + 4 + 1 + 4 = 18.
  return 1 + 4 + 4 + name.size() + 1 + fields;
}

// A channel request (pty, shell, exec, subsystem, env) driven to its answer. A request
// that is abandoned leaves libssh waiting for an answer on that channel, so the channel
// is closed then.
template <class Req>
Task<AppResult<void>> channel_request(ActorChannel& channel, Req req, Deadline deadline, RequestSize size = {}) {
  auto impl = channel.actor()->impl().get();
  auto id = channel.id();
  // Held outside the closure, so that copies of it share one flag and the steps for a first poll
  // run once per request.
  auto sent = std::make_shared<bool>(false);
  return channel.actor()->poll_until(
      [impl, id, req, sent, size](ssh_session s) mutable -> std::optional<AppResult<void>> {
        // Looked up by id on each poll, because the channel can go away between two polls and a
        // kept pointer would then dangle.
        ChannelState* c = impl->chan(id);
        if (!c || c->gone) return AppResult<void>(unexpected(channel_closed_error()));
        if (!*sent) {
          if (c->remote_closed) return AppResult<void>(unexpected(channel_closed_error()));
          if (size.too_long) {
            const std::size_t limit = peer_max_packet(s, c->ch);
            if (size.payload > limit) return AppResult<void>(unexpected(size.too_long(limit)));
          }
          *sent = true;
          // Raised once per request, however many polls it takes, and lowered once below when the
          // answer, an error or the remote close ends it.
          ++c->pending_requests;
        }
        // While libssh answers SSH_AGAIN, calling it again with the same arguments continues the
        // request already under way; it does not send a second one.
        int rc = req(c->ch);
        // The server answers a request before it closes the channel: once it has closed,
        // no answer is coming.
        if (rc == SSH_AGAIN && !c->remote_closed) return std::nullopt;
        --c->pending_requests;
        if (rc == SSH_AGAIN) return AppResult<void>(unexpected(channel_closed_error()));
        if (rc != SSH_OK) return AppResult<void>(unexpected(session_error(s, "The channel request failed")));
        return AppResult<void>();
      },
      deadline,
      [impl, id](ssh_session) {
        if (ChannelState* c = impl->chan(id)) c->release(AppError::ssh(std::string(kTimedOutText)), true);
      });
}

// Hands an operation to the channel's queue and waits for its completion. This is a plain
// function, not a coroutine: the job is posted during the call, so operations are queued in the
// order of the calls, even if the returned tasks are awaited later.
Task<AppResult<void>> channel_op(ActorChannel& channel, Op op, Deadline deadline) {
  auto impl = channel.actor()->impl().get();
  auto id = channel.id();
  auto c = std::make_shared<detail::Completion<void>>();
  // The operation and the waiting caller share this completion, so it has to be set before the
  // operation is moved into the job.
  op.c = c;
  channel.actor()->post_job(
      [impl, id, op = std::move(op)](ssh_session) mutable {
        ChannelState* st = impl->chan(id);
        if (!st || st->gone) {
          op.c->fail(channel_closed_error());
          return;
        }
        // Data, EOF and close go through this one queue, so an EOF requested after a write stays
        // behind that write's bytes.
        st->ops.push_back(std::move(op));
      },
      c);
  return detail::await_completion<void>(c, deadline);
}

}  // namespace

// A destructor cannot wait for the session, so the release is posted as a job. The job captures
// the id and not `this`, since the object may be gone by the time it runs, and nobody awaits its
// completion.
ActorChannel::~ActorChannel() {
  auto impl = actor_->impl().get();
  auto id = id_;
  auto c = std::make_shared<detail::Completion<void>>();
  actor_->post_job(
      [impl, id](ssh_session) {
        if (ChannelState* st = impl->chan(id)) st->release(std::nullopt, true);
      },
      c);
}

Task<AppResult<void>> ActorChannel::request_pty(std::string term, std::uint32_t cols, std::uint32_t rows,
                                                Deadline deadline) {
  return channel_request(
      *this,
      [term, cols, rows](ssh_channel ch) {
        return ssh_channel_request_pty_size(ch, term.c_str(), static_cast<int>(cols), static_cast<int>(rows));
      },
      deadline);
}

Task<AppResult<void>> ActorChannel::request_shell(Deadline deadline) {
  return channel_request(*this, [](ssh_channel ch) { return ssh_channel_request_shell(ch); }, deadline);
}

Task<AppResult<void>> ActorChannel::request_exec(std::string command, Deadline deadline) {
  // The 4 is the u32 length in front of the command, which makes the overhead 18 bytes. With a
  // packet limit of 32768, the longest command is 32750 bytes.
  constexpr std::size_t kOverhead = request_payload("exec", 4);
  RequestSize size{kOverhead + command.size(), [n = command.size()](std::size_t limit) {
                     return AppError::other(fmt::format(
                         "The command is too long to send: it has {} bytes, and this server takes at most {} bytes "
                         "in one command.",
                         n, limit > kOverhead ? limit - kOverhead : 0));
                   }};
  return channel_request(
      *this, [command](ssh_channel ch) { return ssh_channel_request_exec(ch, command.c_str()); }, deadline,
      std::move(size));
}

Task<AppResult<void>> ActorChannel::request_subsystem(std::string name, Deadline deadline) {
  return channel_request(
      *this, [name](ssh_channel ch) { return ssh_channel_request_subsystem(ch, name.c_str()); }, deadline);
}

Task<AppResult<void>> ActorChannel::request_env(std::string name, std::string value, Deadline deadline) {
  return channel_request(
      *this, [name, value](ssh_channel ch) { return ssh_channel_request_env(ch, name.c_str(), value.c_str()); },
      deadline);
}

// The protocol gives a window change no reply, so one call on the session is enough, with no
// polling and no deadline. A channel the server has closed is refused up front.
Task<AppResult<void>> ActorChannel::change_pty_size(std::uint32_t cols, std::uint32_t rows) {
  auto impl = actor_->impl().get();
  auto id = id_;
  return actor_->call([impl, id, cols, rows](ssh_session s) -> AppResult<void> {
    ChannelState* c = impl->chan(id);
    if (!c || c->gone || c->remote_closed) return unexpected(channel_closed_error());
    if (ssh_channel_change_pty_size(c->ch, static_cast<int>(cols), static_cast<int>(rows)) == SSH_ERROR)
      return unexpected(session_error(s, "The window change failed"));
    return {};
  });
}

Task<AppResult<void>> ActorChannel::send_signal(std::string name) {
  auto impl = actor_->impl().get();
  auto id = id_;
  return actor_->call([impl, id, name](ssh_session s) -> AppResult<void> {
    ChannelState* c = impl->chan(id);
    if (!c || c->gone || c->remote_closed) return unexpected(channel_closed_error());
    // libssh asks for no reply to "signal", so this only queues the packet.
    if (ssh_channel_request_send_signal(c->ch, name.c_str()) == SSH_ERROR)
      return unexpected(session_error(s, "The signal could not be sent"));
    return {};
  });
}

Task<AppResult<void>> ActorChannel::write(std::vector<std::uint8_t> bytes, Deadline deadline) {
  Op op{Op::Kind::Data, std::move(bytes), 0, nullptr};
  return channel_op(*this, std::move(op), deadline);
}

// The bytes are copied before this returns, so the caller's view does not have to outlive the
// call.
Task<AppResult<void>> ActorChannel::write(std::string_view bytes, Deadline deadline) {
  std::vector<std::uint8_t> v(bytes.begin(), bytes.end());
  return write(std::move(v), deadline);
}

void ActorChannel::set_receive_window(std::uint32_t bytes) {
  auto impl = actor_->impl().get();
  auto id = id_;
  auto c = std::make_shared<detail::Completion<void>>();
  actor_->post_job(
      [impl, id, bytes](ssh_session) {
        ChannelState* st = impl->chan(id);
        if (!st || st->gone) return;
        // kChannelWindow is the floor: a smaller value, zero included, gives kChannelWindow. Both
        // fields change together, and the flag below marks the top-up as due instead of granting
        // it in this job.
        st->window = st->base_window = std::max<std::uint32_t>(bytes, kChannelWindow);
        st->topup_due = true;
      },
      c);
}

Task<AppResult<std::uint32_t>> ActorChannel::receive_window() {
  return actor_->call([impl = actor_->impl().get(), id = id_](ssh_session) -> std::uint32_t {
    ChannelState* st = impl->chan(id);
    // Zero stands for a channel that is gone; the call itself does not fail for that.
    return st && !st->gone ? st->window : 0;
  });
}

Task<AppResult<void>> ActorChannel::send_eof() {
  return channel_op(*this, Op{Op::Kind::Eof, {}, 0, nullptr}, std::nullopt);
}

Task<AppResult<void>> ActorChannel::close() {
  return channel_op(*this, Op{Op::Kind::Close, {}, 0, nullptr}, std::nullopt);
}

void ActorChannel::wake_at_bytes(std::size_t bytes) {
  std::lock_guard lk(shared_->mu);
  // A threshold of 0 becomes 1, and one above kMergeLimit is cut down to it. The lock is the one
  // that guards the event queue.
  shared_->wake_bytes = std::clamp<std::size_t>(bytes, 1, kMergeLimit);
}

Task<ChannelEvent> ActorChannel::next() {
  for (;;) {
    // Without a deadline, an empty result can only mean that the wait ended without an event, so
    // the loop asks again.
    auto ev = co_await next_until(std::nullopt);
    if (ev) co_return std::move(*ev);
  }
}

Task<std::optional<ChannelEvent>> ActorChannel::next(SshClock::time_point deadline) {
  return next_until(deadline);
}

// Takes a queued event if there is one, then reports a finished channel, and only then waits.
// There is a single reader slot, so one call at a time may be waiting: a second would replace the
// first one's completion.
Task<std::optional<ChannelEvent>> ActorChannel::next_until(Deadline deadline) {
  std::shared_ptr<detail::Completion<ChannelEvent>> c;
  {
    std::unique_lock lk(shared_->mu);
    if (!shared_->queue.empty()) {
      ChannelEvent ev = std::move(shared_->queue.front());
      shared_->queue.pop_front();
      // Only output counts towards `bytes`; subtracting for other kinds of event would make the
      // total drift.
      if (ev.kind == ChannelEvent::Kind::Stdout || ev.kind == ChannelEvent::Kind::Stderr)
        shared_->bytes -= ev.data.size();
      // Reading resumes only once the backlog is below half the limit, so that a channel near the
      // limit does not switch between held back and running on every event.
      bool wake = shared_->held_back.load() && shared_->bytes < kChannelBufferLimit / 2;
      // Released before the callback, so that the callback can take the same lock without a
      // deadlock.
      lk.unlock();
      if (wake && shared_->wake) shared_->wake();
      co_return std::optional<ChannelEvent>(std::move(ev));
    }
    // Tested only when the queue is empty, so output that came before the close is delivered
    // first. The closing event is copied, not moved, and later calls get it again.
    if (shared_->final) co_return std::optional<ChannelEvent>(shared_->closed);
    c = std::make_shared<detail::Completion<ChannelEvent>>();
    // Registered under the same lock as the empty check, so no event can slip in between and leave
    // this reader asleep.
    shared_->reader = c;
  }
  auto r = co_await detail::await_completion<ChannelEvent>(c, deadline);
  if (!r) {
    std::lock_guard lk(shared_->mu);
    // A completion left in the slot after a timeout would receive an event that nobody is waiting
    // for. The comparison keeps a newer reader's completion in place.
    if (shared_->reader == c) shared_->reader.reset();
    co_return std::nullopt;
  }
  co_return std::optional<ChannelEvent>(std::move(*r));
}

}  // namespace hv
