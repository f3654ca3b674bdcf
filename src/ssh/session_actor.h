// The session actor: the one owner of a libssh session and of all its channels.
//
// libssh allows one thread at a time per session (its channels included), and its blocking
// calls would hold a runtime worker for as long as the network takes. So every SSH session
// (the target and each jump host) lives on a thread of its own, the actor, which runs the
// session in non-blocking mode around one `ssh_event` poll. The poll watches the session's
// socket, an eventfd that wakes the actor when work is posted, and the descriptors of
// bridged channels. Each round the actor
//   1. polls (at most until the nearest deadline, timer or a short tick while steps wait),
//      which lets libssh read packets and fire the channel callbacks,
//   2. runs the closures posted with `call`,
//   3. retries every step of `poll_until` once (connect, key exchange, authentication,
//      channel opens and requests all return SSH_AGAIN until they are done),
//   4. moves pending channel writes into the remote windows, tops up receive windows,
//      pulls back data that was held back while a consumer was slow, serves bridges,
//   5. sends keep-alives and checks whether the session is still alive.
// Nothing outside the actor touches a libssh object; other code posts work and awaits the
// answer as a coroutine, which is resumed on its own executor. No step may block: a step
// must only make non-blocking libssh calls.
//
// Channels are multiplexed: any number of execs, a shell, an SFTP channel, direct-tcpip
// and server-opened forwarded-tcpip channels run at once. Each channel's output is an
// ordered stream of `ChannelEvent`s (stdout, stderr, exit status, EOF, closed) read by one
// consumer. The stream is bounded: once a consumer lags by more than `kChannelBufferLimit`
// bytes the actor stops taking that channel's data out of libssh, libssh stops enlarging
// the window, and the peer stops sending; other channels are not affected. A busy channel's
// receive window is kept at `kChannelWindow` bytes (libssh alone would stop at 1,280,000),
// or at the larger size a bulk channel asks for with `set_receive_window`; a stream that is
// slow for its window (a long path) earns a larger one while its consumer keeps up.
// A write waits for window space without stopping the actor from reading any channel.
//
// Work is posted when an operation is called, not when it is awaited; awaiting gives the
// answer. Time-outs: every awaiting operation can take a deadline. When it passes, the awaiting
// coroutine gets an `AppError` for which `is_timeout` is true, and the actor drops the
// operation (running its clean-up, e.g. closing a half-opened channel) without disturbing
// any other. Do not race these awaitables with asio's awaitable operators: use deadlines.
//
// Closing: when a channel's user closes or drops it, its event stream ends at once and the
// actor completes the close handshake (see actor_internal.h: after the server's EOF it waits,
// bounded, for the server's exit status and CLOSE before sending its own). An open the
// server refuses while other channels of the connection are open or closing is tried
// again as they close, within its deadline; then it fails with the server's refusal.
//
// End of the session: when the socket closes, libssh reports an error, a keep-alive goes
// unanswered three times or `close()` is called, every waiting operation fails with an
// `AppError::ssh` carrying libssh's message (or "Session closed"), every channel reports
// `Closed`, later calls fail at once, and the thread ends. Nobody is left waiting.
//
// Global requests (tcpip-forward and its cancellation) must go through `listen_forward`
// and `cancel_forward`: libssh keeps one global-request slot per session, which the
// keep-alive shares, so they are coordinated here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <libssh/libssh.h>

#include "lib/app_error.h"
#include "lib/runtime.h"

namespace hv {

class ActorChannel;
class SessionActor;

using SshClock = std::chrono::steady_clock;
// When an operation gives up; none waits for ever (until the session ends).
using Deadline = std::optional<SshClock::time_point>;
inline Deadline deadline_in(std::chrono::milliseconds d) { return SshClock::now() + d; }

// The receive window a busy channel keeps, and how far a consumer may lag before the
// actor holds the channel's data back (then libssh's window runs out and the peer waits).
inline constexpr std::uint32_t kChannelWindow = 2'097'152;
inline constexpr std::size_t kChannelBufferLimit = 4'194'304;

// The text of the error a passed deadline gives; callers usually replace it with their
// own sentence after checking `is_timeout`.
constexpr std::string_view kTimedOutText = "Operation timed out";
constexpr std::string_view kSessionClosedText = "Session closed";
bool is_timeout(const AppError& e);

struct ChannelEvent {
  enum class Kind : std::uint8_t {
    Stdout,      // `data`
    Stderr,      // `data`
    ExitStatus,  // `exit_status`
    ExitSignal,  // `signal` (name without "SIG"), `core_dumped`, `message`
    Eof,         // the peer sends no more data
    Closed,      // final: the channel is gone; `error` says why when it was not a clean close
  };
  Kind kind = Kind::Closed;
  std::vector<std::uint8_t> data;
  std::uint32_t exit_status = 0;
  std::string signal;
  bool core_dumped = false;
  std::string message;
  std::optional<AppError> error;  // Closed only: the session ended (its libssh message)
};

// A server-opened forwarded-tcpip channel, as the server describes it.
struct ForwardedOpen {
  std::string address;  // the listening address the server reports (as requested)
  std::uint16_t port = 0;  // the listening port the connection arrived on
  std::string originator;
  std::uint16_t originator_port = 0;
};

// How the actor serves forwarded-tcpip opens. `accept` runs on the actor thread and must
// answer at once (no waiting, no calls into this actor); false refuses the open with reason
// code 1 (administratively prohibited), which is also what happens with no handler.
// `take` receives each accepted channel, also on the actor thread; it should only hand the
// channel to a task (e.g. spawn a bridge) and return.
struct ForwardHandler {
  std::function<bool(const ForwardedOpen&)> accept;
  std::function<void(std::shared_ptr<ActorChannel>, ForwardedOpen)> take;
};

namespace detail {

template <class T>
struct IsAppResult : std::false_type {};
template <class T>
struct IsAppResult<Expected<T, AppError>> : std::true_type {
  using Value = T;
};

// `AppResult<R>`, flattened when R already is an AppResult.
template <class R>
struct ActorResult {
  using type = AppResult<R>;
};
template <class T>
struct ActorResult<Expected<T, AppError>> {
  using type = AppResult<T>;
};
template <>
struct ActorResult<void> {
  using type = AppResult<void>;
};
template <class R>
using ActorResultT = typename ActorResult<R>::type;

// One awaited answer: filled once (by the actor, a deadline timer or the actor's end), and
// the awaiting coroutine is resumed on its own executor. Thread-safe.
class CompletionBase {
 public:
  virtual ~CompletionBase() = default;
  // True once an answer was given (the waiter may already have gone).
  bool done() const {
    std::lock_guard lk(mu_);
    return done_;
  }
  // Fails the waiter unless it already has an answer.
  virtual void fail(const AppError& e) = 0;

 protected:
  mutable std::mutex mu_;
  bool done_ = false;
};

template <class V>
class Completion : public CompletionBase {
 public:
  using Result = AppResult<V>;
  using Handler = std::function<void(Result)>;

  // Gives the answer; false when one was given before (the value is then dropped).
  bool complete(Result r) { return offer(r); }
  // The same, but `r` is left untouched when the answer had been given before.
  bool offer(Result& r) {
    Handler h;
    {
      std::lock_guard lk(mu_);
      if (done_) return false;
      done_ = true;
      if (!handler_) {
        early_.emplace(std::move(r));
        return true;
      }
      h = std::move(handler_);
    }
    h(std::move(r));
    return true;
  }
  void fail(const AppError& e) override { complete(Result(unexpected(e))); }

  // Installs the resumption (it posts to the waiter's executor); runs it at once when the
  // answer came first.
  void set_handler(Handler h) {
    std::optional<Result> r;
    {
      std::lock_guard lk(mu_);
      if (!done_ || !early_) {
        handler_ = std::move(h);
        return;
      }
      r = std::move(early_);
      early_.reset();
    }
    h(std::move(*r));
  }

 private:
  Handler handler_;
  std::optional<Result> early_;
};

// Awaits `c`, failing it with a time-out when `deadline` passes first.
template <class V>
Task<AppResult<V>> await_completion(std::shared_ptr<Completion<V>> c, Deadline deadline);

}  // namespace detail

class SessionActor : public std::enable_shared_from_this<SessionActor> {
 public:
  // Takes ownership of `session` (created with ssh_new() and not used by any thread yet; a
  // fresh one when null), switches it to non-blocking mode with SSH_OPTIONS_NODELAY and
  // starts the actor thread. Set further options with `call` before connecting.
  static std::shared_ptr<SessionActor> create(ssh_session session = nullptr, std::string label = {});
  ~SessionActor();
  SessionActor(const SessionActor&) = delete;
  SessionActor& operator=(const SessionActor&) = delete;

  // Runs `fn(ssh_session)` once on the actor thread and returns its result. `fn` must not
  // block. When `fn` returns an AppResult it is passed through as it is.
  template <class F, class R = std::invoke_result_t<F&, ssh_session>>
  Task<detail::ActorResultT<R>> call(F fn, Deadline deadline = std::nullopt);

  // Runs `step(ssh_session)` after every poll round until it returns a value (std::nullopt
  // means "not yet": libssh said SSH_AGAIN). `step` must not block. When the deadline passes
  // or the session ends first, the step is dropped and `abandon(ssh_session)` (if given) runs
  // on the actor to clean up whatever the step had started. When the step's value is an
  // AppResult it is passed through as it is.
  template <class F, class R = typename std::invoke_result_t<F&, ssh_session>::value_type>
  Task<detail::ActorResultT<R>> poll_until(F step, Deadline deadline = std::nullopt,
                                           std::function<void(ssh_session)> abandon = {});

  // Hands a connected socket to libssh (SSH_OPTIONS_FD); the actor then owns the
  // descriptor and closes it when the session ends. Call before connecting.
  Task<AppResult<void>> adopt_socket(int fd);

  // Channels. The open waits for the server's confirmation.
  Task<AppResult<std::shared_ptr<ActorChannel>>> open_session(Deadline deadline = std::nullopt);
  Task<AppResult<std::shared_ptr<ActorChannel>>> open_direct_tcpip(std::string host, std::uint16_t port,
                                                                  std::string orig_host,
                                                                  std::uint16_t orig_port,
                                                                  Deadline deadline = std::nullopt);
  // Runs `fn` on the actor thread whenever the server has refused a session channel that
  // then waits for another channel of the connection to close: the holder of a long-lived
  // channel that sits idle may give it up then. `fn` must not block (post the work
  // elsewhere); it replaces any earlier one and is dropped when the session ends.
  void set_channel_wanted(std::function<void()> fn);
  // Serves server-opened forwarded-tcpip channels from now on (replacing any earlier handler);
  // in force when this returns. The handler is dropped when the session ends.
  void set_forward_handler(ForwardHandler handler);

  // The tcpip-forward global request (want reply); returns the bound port (the requested one
  // unless 0 was asked for). Coordinated with the keep-alive.
  Task<AppResult<std::uint16_t>> listen_forward(std::string address, std::uint16_t port,
                                                Deadline deadline = std::nullopt);
  Task<AppResult<void>> cancel_forward(std::string address, std::uint16_t port,
                                       Deadline deadline = std::nullopt);

  // Sends "keepalive@openssh.com" (want reply) every `interval` while the session is
  // connected; after `max_unanswered` intervals in a row without any packet from the server
  // the session is ended as dead ("Timeout, server not responding"). Zero turns it off.
  void set_keepalive(std::chrono::seconds interval, unsigned max_unanswered = 3);

  // The longest a poll lasts with nothing due (`idle`, 500 ms) and while steps wait
  // (`waiting`, 20 ms). Every packet, posted job and finished step wakes the actor at once,
  // so these only bound what a missed wake-up would cost; tests lengthen them to show that
  // nothing waits for them.
  void set_safety_ticks(std::chrono::milliseconds idle, std::chrono::milliseconds waiting);

  // Resumes when the session has ended (at once if it already has), with the reason.
  Task<AppError> wait_closed();
  // True once the session has ended (socket closed, error, keep-alive failure or close()).
  bool is_closed() const;
  // The reason the session ended; empty while it is alive.
  std::optional<AppError> close_reason() const;

  // Sends SSH_MSG_DISCONNECT (reason 11, by application) when connected, fails everything
  // still waiting with "Session closed", frees the session and stops the thread. Returns
  // at once; the thread ends on its own. Safe to call many times and from any thread,
  // including the actor thread itself.
  void close();
  // The same, but with the given disconnect description.
  void disconnect(std::string description);

  const std::string& label() const;

  // The implementation behind the templates above; not for direct use.
  struct Impl;
  void post_job(std::function<void(ssh_session)> job, std::shared_ptr<detail::CompletionBase> c);
  void post_step(std::function<bool(ssh_session)> step, std::shared_ptr<detail::CompletionBase> c,
                 std::function<void(ssh_session)> abandon, Deadline deadline);
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  SessionActor() = default;
  std::shared_ptr<Impl> impl_;
};

// One channel of a session, usable from any thread; all its work runs on the actor. The
// event stream has one consumer. Dropping the last reference closes the channel.
class ActorChannel : public std::enable_shared_from_this<ActorChannel> {
 public:
  ~ActorChannel();
  ActorChannel(const ActorChannel&) = delete;
  ActorChannel& operator=(const ActorChannel&) = delete;

  // A PTY request with no terminal modes and pixel sizes 0.
  Task<AppResult<void>> request_pty(std::string term, std::uint32_t cols, std::uint32_t rows,
                                    Deadline deadline = std::nullopt);
  Task<AppResult<void>> request_shell(Deadline deadline = std::nullopt);
  Task<AppResult<void>> request_exec(std::string command, Deadline deadline = std::nullopt);
  Task<AppResult<void>> request_subsystem(std::string name, Deadline deadline = std::nullopt);
  Task<AppResult<void>> request_env(std::string name, std::string value, Deadline deadline = std::nullopt);
  // "window-change"; no reply is asked for.
  Task<AppResult<void>> change_pty_size(std::uint32_t cols, std::uint32_t rows);
  // "signal" with the name without "SIG" ("TERM"); no reply is asked for. OpenSSH's sshd
  // acts on it only for logins other than root.
  Task<AppResult<void>> send_signal(std::string name);

  // Resumes when libssh has taken all of `bytes` (they fitted the remote window). Writes
  // are sent in the order they were made. At a passed deadline the unsent rest is dropped
  // and the error says so (the bytes already sent stay sent).
  Task<AppResult<void>> write(std::vector<std::uint8_t> bytes, Deadline deadline = std::nullopt);
  Task<AppResult<void>> write(std::string_view bytes, Deadline deadline = std::nullopt);
  // Keeps a larger receive window than `kChannelWindow` from now on (smaller values are
  // raised to it): for bulk transfers over long paths, where the window bounds the speed
  // at window ÷ round trip.
  void set_receive_window(std::uint32_t bytes);
  // The receive window the actor keeps for the channel now (0 once it has gone).
  Task<AppResult<std::uint32_t>> receive_window();
  // Sends EOF after every earlier write.
  Task<AppResult<void>> send_eof();
  // Closes the channel (after earlier writes); the stream then ends with `Closed`.
  Task<AppResult<void>> close();

  // The next event; `Closed` is the last one and is repeated on every later call.
  Task<ChannelEvent> next();
  // Standard output shorter than `bytes` (at most 256 KiB count) is held back from a
  // waiting reader until that many have come, another kind of event comes, or more output
  // comes after the first held byte has waited 50 ms; `next` still returns at once
  // whatever is queued. For a reader that cannot act on less (the rest of a packet it has
  // begun): one hand-over per packet instead of one per round of the actor. Ask for no
  // more than is sure to come: nothing else releases what is held. 1 (the start) holds
  // nothing back.
  void wake_at_bytes(std::size_t bytes);
  // The same with a deadline: none when it passed first (the event stream is not disturbed).
  Task<std::optional<ChannelEvent>> next(SshClock::time_point deadline);

  // Joins the channel with a byte stream descriptor (a socket or one end of a socketpair):
  // what the peer sends is written to `fd`, what `fd` yields is written to the channel, EOF
  // travels both ways. The actor owns `fd` from now on and closes it at the end. Resumes
  // when both directions have ended (or the channel or session closed). The event stream
  // must not be read while bridged. Serves jump hosts (a socketpair whose other end is
  // the next session's socket) and forwards (a TCP socket).
  Task<AppResult<void>> bridge(int fd);

  // The session this channel belongs to.
  const std::shared_ptr<SessionActor>& actor() const { return actor_; }
  std::uint64_t id() const { return id_; }

  // Built by the actor only. `Shared` is the receive queue the actor fills and `next` reads.
  struct Shared;
  ActorChannel(std::shared_ptr<SessionActor> actor, std::uint64_t id, std::shared_ptr<Shared> shared)
      : actor_(std::move(actor)), id_(id), shared_(std::move(shared)) {}

 private:
  Task<std::optional<ChannelEvent>> next_until(Deadline deadline);
  std::shared_ptr<SessionActor> actor_;
  std::uint64_t id_;
  std::shared_ptr<Shared> shared_;
};

// ---------------------------------------------------------------------------------------
// Template implementations.

namespace detail {

template <class V>
Task<AppResult<V>> await_completion(std::shared_ptr<Completion<V>> c, Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<asio::steady_timer> timer;
  if (deadline) {
    timer = std::make_shared<asio::steady_timer>(ex, *deadline);
    timer->async_wait([c](const boost::system::error_code& ec) {
      if (!ec) c->fail(AppError::ssh(std::string(kTimedOutText)));
    });
  }
  // Named, not temporaries of the co_await expression: g++ 12 may destroy such
  // temporaries twice. `c` outlives the wait as this frame's parameter.
  Completion<V>* raw = c.get();
  auto initiation = [raw, ex](auto handler) mutable {
    auto work = asio::make_work_guard(ex);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    raw->set_handler([shared, work = std::move(work)](AppResult<V> r) mutable {
      auto ex2 = work.get_executor();
      asio::post(ex2, [shared, r = std::move(r)]() mutable { std::move (*shared)(std::move(r)); });
    });
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(AppResult<V>)>(std::move(initiation),
                                                                                    asio::use_awaitable);
  auto result = co_await std::move(op);
  if (timer) timer->cancel();
  co_return result;
}

template <class R, class V>
void store_result(Completion<V>& c, R&& r) {
  if constexpr (IsAppResult<std::decay_t<R>>::value) c.complete(std::forward<R>(r));
  else c.complete(AppResult<V>(std::forward<R>(r)));
}

}  // namespace detail

// `call` and `poll_until` post their work at once and hand back the awaitable of its
// answer. They are not coroutines themselves: closures with captures are never passed by
// value into a coroutine frame (g++ 12 may destroy such a parameter twice).
template <class F, class R>
Task<detail::ActorResultT<R>> SessionActor::call(F fn, Deadline deadline) {
  using Out = detail::ActorResultT<R>;
  using V = typename detail::IsAppResult<Out>::Value;
  auto c = std::make_shared<detail::Completion<V>>();
  post_job(
      [c, fn = std::move(fn)](ssh_session s) mutable {
        if constexpr (std::is_void_v<R>) {
          fn(s);
          c->complete(AppResult<void>());
        } else {
          detail::store_result(*c, fn(s));
        }
      },
      c);
  return detail::await_completion<V>(std::move(c), deadline);
}

template <class F, class R>
Task<detail::ActorResultT<R>> SessionActor::poll_until(F step, Deadline deadline,
                                                       std::function<void(ssh_session)> abandon) {
  using Out = detail::ActorResultT<R>;
  using V = typename detail::IsAppResult<Out>::Value;
  auto c = std::make_shared<detail::Completion<V>>();
  post_step(
      [c, step = std::move(step)](ssh_session s) mutable -> bool {
        auto r = step(s);
        if (!r) return false;
        detail::store_result(*c, std::move(*r));
        return true;
      },
      c, std::move(abandon), deadline);
  return detail::await_completion<V>(std::move(c), deadline);
}

}  // namespace hv
