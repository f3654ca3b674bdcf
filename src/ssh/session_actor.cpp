// The session actor's thread and its channel bookkeeping (see session_actor.h for the
// design). Everything in `Impl` below the "actor only" line is touched by the actor thread
// alone; the command queue, the end state and each channel's receive queue are shared and
// guarded by their mutexes.
#include "ssh/session_actor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include <libssh/callbacks.h>
#include <libssh/server.h>

namespace hv {

bool is_timeout(const AppError& e) { return e.kind() == AppError::Kind::Ssh && e.message() == kTimedOutText; }

namespace {

constexpr std::size_t kMergeLimit = 262'144;   // largest data event built by merging packets
constexpr std::size_t kWriteSlice = 1'048'576;  // most bytes one channel writes per round
constexpr std::size_t kBridgeBuffer = 262'144;  // bytes held for a slow bridged descriptor
constexpr int kStepTickMs = 20;                 // poll cap while steps wait
// libssh reads at most 4 KiB from the socket per poll; while reads come back full, the
// actor polls again at once (up to `kDrainPolls` times) before running the rest of the
// round, so a busy download does not pay a whole round for every 4 KiB.
constexpr std::uint64_t kLibsshReadSize = 4096;
constexpr int kDrainPolls = 64;
// libssh hands every packet of a write to the socket on its own; while the round writes
// at least this much, the socket is corked so the kernel sends full segments and the peer
// wakes once per segment instead of once per 32 KiB packet.
constexpr std::size_t kCorkBytes = 65'536;
constexpr int kIdleTickMs = 500;

AppError channel_closed_error() { return AppError::ssh("Channel is closed"); }

AppError session_error(ssh_session s, std::string_view fallback) {
  const char* m = s ? ssh_get_error(s) : nullptr;
  if (m && *m) return AppError::ssh(m);
  return AppError::ssh(std::string(fallback));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The receive queue of one channel, shared between the actor (producer) and the one
// consumer.

struct ActorChannel::Shared {
  std::mutex mu;
  std::deque<ChannelEvent> queue;
  std::size_t bytes = 0;
  bool final = false;  // Closed has been queued; nothing follows
  ChannelEvent closed;
  std::shared_ptr<detail::Completion<ChannelEvent>> reader;
  std::atomic<bool> held_back{false};
  std::function<void()> wake;  // tells the actor that the consumer made room

  // Actor side: appends an event, or hands it straight to a waiting reader.
  void push(ChannelEvent ev) {
    for (;;) {
      std::shared_ptr<detail::Completion<ChannelEvent>> r;
      {
        std::lock_guard lk(mu);
        if (final) return;
        if (ev.kind == ChannelEvent::Kind::Closed) {
          final = true;
          closed = ev;
        }
        if (reader && queue.empty()) {
          r = std::move(reader);
          reader.reset();
        } else {
          bool is_data = ev.kind == ChannelEvent::Kind::Stdout || ev.kind == ChannelEvent::Kind::Stderr;
          if (is_data) bytes += ev.data.size();
          if (is_data && !queue.empty() && queue.back().kind == ev.kind &&
              queue.back().data.size() + ev.data.size() <= kMergeLimit) {
            auto& d = queue.back().data;
            d.insert(d.end(), ev.data.begin(), ev.data.end());
          } else {
            queue.push_back(std::move(ev));
          }
          return;
        }
      }
      AppResult<ChannelEvent> res(std::move(ev));
      if (r->offer(res)) return;
      // The reader gave up meanwhile (deadline): queue the event instead.
      ev = std::move(*res);
      std::lock_guard lk(mu);
      if (ev.kind == ChannelEvent::Kind::Closed) final = false;  // set again on the retry
    }
  }

  std::size_t queued_bytes() {
    std::lock_guard lk(mu);
    return bytes;
  }
};

// ---------------------------------------------------------------------------------------
// Actor state.

namespace {

struct Job {
  std::function<void(ssh_session)> fn;
  std::shared_ptr<detail::CompletionBase> c;
};

struct Step {
  std::function<bool(ssh_session)> fn;
  std::shared_ptr<detail::CompletionBase> c;
  std::function<void(ssh_session)> abandon;
  Deadline deadline;
};

struct Op {
  enum class Kind { Data, Eof, Close } kind;
  std::vector<std::uint8_t> bytes;
  std::size_t off = 0;
  std::shared_ptr<detail::Completion<void>> c;
};

}  // namespace

struct ChannelState;

struct SessionActor::Impl {
  std::string label;
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  int wake_fd = -1;
  std::thread thread;
  std::atomic<std::thread::id> thread_id{};
  std::weak_ptr<SessionActor> owner;

  std::mutex mu;
  std::deque<Job> jobs;
  bool ended = false;
  bool close_requested = false;
  std::string disconnect_text;
  std::optional<AppError> reason;
  std::vector<std::shared_ptr<detail::Completion<AppError>>> closed_waiters;
  std::atomic<bool> ended_flag{false};
  // Set from any thread and in force from then on, so that a forward requested right after
  // never meets the previous handler; read by the actor.
  std::shared_ptr<const ForwardHandler> forward;

  // ---- actor only ----
  std::vector<Step> steps;
  std::map<std::uint64_t, std::unique_ptr<ChannelState>> chans;
  std::vector<ssh_channel> zombies;  // abandoned opens, closed once the server answers
  std::uint64_t next_id = 1;
  ssh_counter_struct scount{};
  ssh_counter_struct rcount{};
  std::chrono::seconds ka_interval{0};
  unsigned ka_max = 3;
  SshClock::time_point ka_next{};
  std::uint64_t ka_last_in = 0;
  unsigned ka_missed = 0;
  int global_users = 0;  // forward requests holding libssh's one global-request slot
  // A channel stopped writing at its share of the round while the window had room: the
  // next round follows at once instead of waiting for the socket or the tick.
  bool write_cut_short = false;
  std::vector<std::uint8_t> scratch;
  std::optional<AppError> dead;  // set when the loop found the session gone
  // A socket handed over with adopt_socket. libssh closes such a descriptor on some paths
  // (errors, a received disconnect, freeing an unconnected session) but not on its own
  // disconnect, so the actor tracks whether libssh still holds it.
  int adopted_fd = -1;
  bool adopted_in_use = false;

  ~Impl();
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }
  bool on_actor_thread() const { return std::this_thread::get_id() == thread_id.load(); }

  void post(Job job);
  void run();
  void round_jobs();
  void round_steps();
  void round_channels();
  void round_keepalive();
  void check_alive();
  void finish();
  int poll_timeout() const;

  ChannelState* chan(std::uint64_t id) {
    auto it = chans.find(id);
    return it == chans.end() ? nullptr : it->second.get();
  }
  // Takes a libssh channel under the actor's care (callbacks installed, receive queue
  // made); null when the actor is going away (the channel is freed then).
  ChannelState* adopt(ssh_channel ch);
  // The handle given to the channel's user.
  std::shared_ptr<ActorChannel> handle(ChannelState& st);
};

struct ChannelState {
  SessionActor::Impl* impl = nullptr;
  std::uint64_t id = 0;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  std::shared_ptr<ActorChannel::Shared> shared;
  bool held = false;                   // data left inside libssh because the consumer lags
  std::vector<ChannelEvent> deferred;  // control events that came while held
  bool remote_closed = false;
  bool gone = false;  // Closed queued and the libssh channel released; erase at round end
  // Still waiting for the server's open confirmation: nobody holds a handle yet and the
  // round leaves the channel alone. Its callbacks are already installed, so what a server
  // sends right after confirming (data, EOF, close) is kept.
  bool opening = false;
  // Channel requests waiting for their answer. A fast command's reply, output, exit status
  // and close can all arrive within one poll; the libssh channel is kept until the request
  // has read its answer, or the request would be told the channel closed before it ran.
  int pending_requests = 0;
  std::uint64_t since_topup = 0;
  bool topup_due = true;
  std::uint32_t window = kChannelWindow;  // the receive window kept while the channel is busy
  // Standard output taken from libssh during this round, handed on as one event when the
  // round's reading is done: one wake-up of the consumer per round instead of one per packet.
  std::vector<std::uint8_t> inbox;
  std::deque<Op> ops;
  // Bridge to a descriptor.
  int fd = -1;
  std::shared_ptr<detail::Completion<void>> bridge_done;
  std::vector<std::uint8_t> to_fd;
  std::size_t to_fd_off = 0;
  bool fd_eof = false;      // the descriptor gave end of file; EOF sent on the channel
  bool fd_shut = false;     // the channel's EOF has been passed on with shutdown(SHUT_WR)
  bool chan_eof = false;    // the peer sent EOF
  short fd_events = 0;      // what the descriptor is registered for in the event
  short fd_ready = 0;

  void deliver_data(bool is_stderr, const std::uint8_t* p, std::size_t n) {
    if (n == 0) return;
    since_topup += n;
    if (fd >= 0) {
      if (!is_stderr) to_fd.insert(to_fd.end(), p, p + n);
      return;
    }
    if (!is_stderr) {
      inbox.insert(inbox.end(), p, p + n);
      return;
    }
    flush();
    ChannelEvent ev;
    ev.kind = ChannelEvent::Kind::Stderr;
    ev.data.assign(p, p + n);
    shared->push(std::move(ev));
  }
  // Passes on the data gathered in `inbox`; whatever is pushed after it comes after it.
  void flush() {
    if (inbox.empty()) return;
    ChannelEvent ev;
    ev.kind = ChannelEvent::Kind::Stdout;
    ev.data.swap(inbox);
    shared->push(std::move(ev));
  }
  void control(ChannelEvent ev) {
    if (held) {
      deferred.push_back(std::move(ev));
    } else {
      flush();
      shared->push(std::move(ev));
    }
  }
  bool lagging() const {
    if (fd >= 0) return to_fd.size() - to_fd_off >= kBridgeBuffer;
    return shared->queued_bytes() + inbox.size() >= kChannelBufferLimit;
  }

  // Releases the libssh channel and ends the event stream.
  void release(std::optional<AppError> why, bool send_close) {
    if (gone) return;
    gone = true;
    if (ch) {
      ssh_remove_channel_callbacks(ch, &cb);
      if (send_close && ssh_channel_is_open(ch)) ssh_channel_close(ch);
      ssh_channel_free(ch);
      ch = nullptr;
    }
    flush();
    for (auto& ev : deferred) shared->push(std::move(ev));
    deferred.clear();
    AppError err = why ? *why : channel_closed_error();
    for (auto& op : ops) op.c->fail(err);
    ops.clear();
    if (fd >= 0) {
      if (fd_events) ssh_event_remove_fd(impl->event, fd);
      ::close(fd);
      fd = -1;
      if (bridge_done) {
        if (why) bridge_done->fail(*why);
        else bridge_done->complete(AppResult<void>());
      }
    }
    ChannelEvent closed;
    closed.kind = ChannelEvent::Kind::Closed;
    closed.error = why;
    shared->push(std::move(closed));
  }

  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud) {
    auto* c = static_cast<ChannelState*>(ud);
    if (c->held) return 0;
    if (c->lagging()) {
      c->held = true;
      c->shared->held_back = true;
      return 0;
    }
    c->deliver_data(is_stderr != 0, static_cast<const std::uint8_t*>(data), len);
    return static_cast<int>(len);
  }
  static void on_eof(ssh_session, ssh_channel, void* ud) {
    auto* c = static_cast<ChannelState*>(ud);
    c->chan_eof = true;
    ChannelEvent ev;
    ev.kind = ChannelEvent::Kind::Eof;
    c->control(std::move(ev));
  }
  static void on_close(ssh_session, ssh_channel, void* ud) {
    auto* c = static_cast<ChannelState*>(ud);
    c->remote_closed = true;  // the round releases the channel once its data is out
  }
  static void on_exit_status(ssh_session, ssh_channel, int status, void* ud) {
    auto* c = static_cast<ChannelState*>(ud);
    ChannelEvent ev;
    ev.kind = ChannelEvent::Kind::ExitStatus;
    ev.exit_status = static_cast<std::uint32_t>(status);
    c->control(std::move(ev));
  }
  static void on_exit_signal(ssh_session, ssh_channel, const char* signal, int core, const char* errmsg,
                             const char*, void* ud) {
    auto* c = static_cast<ChannelState*>(ud);
    ChannelEvent ev;
    ev.kind = ChannelEvent::Kind::ExitSignal;
    ev.signal = signal ? signal : "";
    ev.core_dumped = core != 0;
    ev.message = errmsg ? errmsg : "";
    c->control(std::move(ev));
  }
};

namespace {

int on_wake(socket_t fd, int, void*) {
  std::uint64_t v;
  [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
  return 0;
}

int on_bridge_fd(socket_t, int revents, void* ud) {
  static_cast<ChannelState*>(ud)->fd_ready |= static_cast<short>(revents);
  return 0;
}

int on_message(ssh_session, ssh_message msg, void* ud) {
  auto* impl = static_cast<SessionActor::Impl*>(ud);
  if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN || ssh_message_subtype(msg) != SSH_CHANNEL_FORWARDED_TCPIP)
    return 1;
  std::shared_ptr<const ForwardHandler> handler;
  {
    std::lock_guard lk(impl->mu);
    handler = impl->forward;
  }
  if (!handler || !handler->accept) return 1;  // libssh's default answer: refused (administratively prohibited)
  ForwardedOpen info;
  const char* dest = ssh_message_channel_request_open_destination(msg);
  const char* orig = ssh_message_channel_request_open_originator(msg);
  info.address = dest ? dest : "";
  info.port = static_cast<std::uint16_t>(ssh_message_channel_request_open_destination_port(msg));
  info.originator = orig ? orig : "";
  info.originator_port = static_cast<std::uint16_t>(ssh_message_channel_request_open_originator_port(msg));
  bool accept = false;
  try {
    accept = handler->accept(info);
  } catch (...) {
    accept = false;
  }
  if (!accept) return 1;
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
  if (!ch) return 1;  // no confirmation went out: let libssh refuse it, or the server waits for ever
  ChannelState* st = impl->adopt(ch);
  if (!st) return 0;
  auto channel = impl->handle(*st);
  if (handler->take) {
    try {
      handler->take(std::move(channel), std::move(info));
    } catch (...) {
    }
  }
  return 0;
}

}  // namespace

ChannelState* SessionActor::Impl::adopt(ssh_channel ch) {
  if (owner.expired()) {
    ssh_channel_free(ch);
    return nullptr;
  }
  auto st = std::make_unique<ChannelState>();
  st->impl = this;
  st->id = next_id++;
  st->ch = ch;
  st->shared = std::make_shared<ActorChannel::Shared>();
  std::weak_ptr<SessionActor> weak = owner;
  st->shared->wake = [weak] {
    if (auto a = weak.lock()) a->impl()->wake();
  };
  ssh_callbacks_init(&st->cb);
  st->cb.userdata = st.get();
  st->cb.channel_data_function = &ChannelState::on_data;
  st->cb.channel_eof_function = &ChannelState::on_eof;
  st->cb.channel_close_function = &ChannelState::on_close;
  st->cb.channel_exit_status_function = &ChannelState::on_exit_status;
  st->cb.channel_exit_signal_function = &ChannelState::on_exit_signal;
  ssh_set_channel_callbacks(ch, &st->cb);
  ChannelState* raw = st.get();
  chans.emplace(st->id, std::move(st));
  return raw;
}

std::shared_ptr<ActorChannel> SessionActor::Impl::handle(ChannelState& st) {
  auto me = owner.lock();
  if (!me) {  // the actor is being destroyed: nobody could use the handle
    st.release(AppError::ssh(std::string(kSessionClosedText)), true);
    return nullptr;
  }
  return std::make_shared<ActorChannel>(std::move(me), st.id, st.shared);
}

SessionActor::Impl::~Impl() {
  if (wake_fd >= 0) ::close(wake_fd);
}

void SessionActor::Impl::post(Job job) {
  {
    std::lock_guard lk(mu);
    if (!ended) {
      jobs.push_back(std::move(job));
      wake();
      return;
    }
  }
  std::optional<AppError> r;
  {
    std::lock_guard lk(mu);
    r = reason;
  }
  job.c->fail(r ? *r : AppError::ssh(std::string(kSessionClosedText)));
}

int SessionActor::Impl::poll_timeout() const {
  auto now = SshClock::now();
  long ms = steps.empty() && zombies.empty() ? kIdleTickMs : kStepTickMs;
  for (const auto& s : steps)
    if (s.deadline) ms = std::min<long>(ms, std::chrono::duration_cast<std::chrono::milliseconds>(*s.deadline - now).count() + 1);
  if (ka_interval.count() > 0)
    ms = std::min<long>(ms, std::chrono::duration_cast<std::chrono::milliseconds>(ka_next - now).count() + 1);
  if (write_cut_short) ms = 0;
  for (const auto& [id, c] : chans) {
    // Ops whose waiter gave up and channels waiting to be released want a prompt round.
    if (c->remote_closed || c->topup_due) ms = std::min<long>(ms, kStepTickMs);
    if (!c->ops.empty()) ms = std::min<long>(ms, kStepTickMs);
    if (c->held && !c->lagging()) ms = 0;
  }
  return static_cast<int>(std::max<long>(ms, 0));
}

void SessionActor::Impl::run() {
  thread_id = std::this_thread::get_id();
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (close_requested) break;
    }
    ssh_event_add_session(event, session);
    std::uint64_t before = scount.in_bytes;
    ssh_event_dopoll(event, poll_timeout());
    for (int i = 0; i < kDrainPolls && scount.in_bytes - before >= kLibsshReadSize; ++i) {
      before = scount.in_bytes;
      ssh_event_dopoll(event, 0);
    }
    for (auto& [id, c] : chans) c->flush();
    round_jobs();
    ssh_event_add_session(event, session);
    round_steps();
    round_channels();
    round_keepalive();
    check_alive();
    if (dead) break;
  }
  finish();
}

void SessionActor::Impl::round_jobs() {
  std::deque<Job> batch;
  {
    std::lock_guard lk(mu);
    batch.swap(jobs);
  }
  for (auto& j : batch) {
    try {
      j.fn(session);
    } catch (const std::exception& e) {
      j.c->fail(AppError::other(e.what()));
    } catch (...) {
      j.c->fail(AppError::other("unexpected failure on the SSH session thread"));
    }
  }
}

void SessionActor::Impl::round_steps() {
  if (steps.empty()) return;
  std::vector<Step> current;
  current.swap(steps);
  std::vector<Step> keep;
  for (auto& s : current) {
    if (s.c->done() || (s.deadline && SshClock::now() >= *s.deadline)) {
      s.c->fail(AppError::ssh(std::string(kTimedOutText)));
      if (s.abandon) {
        try {
          s.abandon(session);
        } catch (...) {
        }
      }
      continue;
    }
    bool finished = false;
    try {
      finished = s.fn(session);
    } catch (const std::exception& e) {
      s.c->fail(AppError::other(e.what()));
      finished = true;
    } catch (...) {
      s.c->fail(AppError::other("unexpected failure on the SSH session thread"));
      finished = true;
    }
    if (!finished) keep.push_back(std::move(s));
  }
  // Steps added while these ran (by jobs) come after the older ones.
  for (auto& s : steps) keep.push_back(std::move(s));
  steps.swap(keep);
}

void SessionActor::Impl::round_channels() {
  // Abandoned opens: close them once the server has answered.
  for (auto it = zombies.begin(); it != zombies.end();) {
    int rc = ssh_channel_open_session(*it);
    if (rc == SSH_AGAIN) {
      ++it;
      continue;
    }
    if (rc == SSH_OK) ssh_channel_close(*it);
    ssh_channel_free(*it);
    it = zombies.erase(it);
  }

  write_cut_short = false;
  std::size_t to_write = 0;
  for (auto& [id, cp] : chans) {
    for (const auto& op : cp->ops) {
      to_write += op.bytes.size() - op.off;
      if (to_write >= kCorkBytes) break;
    }
    if (to_write >= kCorkBytes) break;
  }
  const int sock = to_write >= kCorkBytes ? ssh_get_fd(session) : -1;
  int on = 1, off = 0;
  const bool corked = sock >= 0 && ::setsockopt(sock, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;

  for (auto& [id, cp] : chans) {
    ChannelState& c = *cp;
    if (c.gone || c.opening) continue;

    // Pull back what was held inside libssh once the consumer has made room.
    if (c.held && !c.lagging()) {
      bool empty = true;
      for (int is_stderr = 0; is_stderr < 2 && !c.lagging(); ++is_stderr) {
        for (int guard = 0; guard < 64 && !c.lagging(); ++guard) {
          int n = ssh_channel_read_nonblocking(c.ch, scratch.data(), static_cast<uint32_t>(scratch.size()), is_stderr);
          if (n <= 0) break;
          c.deliver_data(is_stderr != 0, scratch.data(), static_cast<std::size_t>(n));
        }
        if (ssh_channel_poll(c.ch, is_stderr) > 0) empty = false;
      }
      if (empty && !c.lagging()) {
        c.held = false;
        c.shared->held_back = false;
        c.flush();
        for (auto& ev : c.deferred) c.shared->push(std::move(ev));
        c.deferred.clear();
      }
    }

    // Keep the receive window of a busy channel at its full size; libssh alone stops at
    // 1,280,000 bytes unless a read asks for more.
    if (c.remote_closed || c.chan_eof) c.topup_due = false;
    // Topped up once an eighth of it is used, so that a sender on a long path never waits
    // for the adjustment (an adjustment at half the window halves such a transfer's speed).
    if (!c.held && !c.remote_closed && !c.chan_eof && (c.topup_due || c.since_topup >= c.window / 8) &&
        ssh_channel_is_open(c.ch)) {
      c.topup_due = false;
      c.since_topup = 0;
      if (scratch.size() < c.window) scratch.resize(c.window);
      int n = ssh_channel_read_timeout(c.ch, scratch.data(), c.window, 0, 0);
      if (n > 0) c.deliver_data(false, scratch.data(), static_cast<std::size_t>(n));
    }
    c.flush();

    // Writes, EOF and close, in order, as far as the remote window allows.
    std::size_t budget = kWriteSlice;
    while (!c.ops.empty() && !c.gone) {
      Op& op = c.ops.front();
      if (op.c->done()) {  // the writer gave up: drop what is left of it
        c.ops.pop_front();
        continue;
      }
      if (op.kind == Op::Kind::Close) {
        auto done = op.c;
        c.ops.pop_front();
        c.release(std::nullopt, true);
        done->complete(AppResult<void>());
        break;
      }
      if (c.remote_closed || !ssh_channel_is_open(c.ch)) {
        op.c->fail(channel_closed_error());
        c.ops.pop_front();
        continue;
      }
      if (op.kind == Op::Kind::Eof) {
        int rc = ssh_channel_send_eof(c.ch);
        if (rc == SSH_ERROR) op.c->fail(session_error(session, "Sending EOF failed"));
        else op.c->complete(AppResult<void>());
        c.ops.pop_front();
        continue;
      }
      std::size_t left = op.bytes.size() - op.off;
      if (left == 0) {
        op.c->complete(AppResult<void>());
        c.ops.pop_front();
        continue;
      }
      std::size_t window = ssh_channel_window_size(c.ch);
      std::size_t n = std::min({left, window, budget});
      if (n == 0) {
        if (budget == 0 && window > 0) write_cut_short = true;
        break;
      }
      int rc = ssh_channel_write(c.ch, op.bytes.data() + op.off, static_cast<uint32_t>(n));
      if (rc < 0) {
        op.c->fail(session_error(session, "Write failed"));
        c.ops.pop_front();
        continue;
      }
      op.off += static_cast<std::size_t>(rc);
      budget -= static_cast<std::size_t>(rc);
      if (rc == 0) break;
    }
    if (c.gone) continue;

    // A bridged descriptor: move bytes both ways and pass EOF on.
    if (c.fd >= 0) {
      if (c.fd_ready & (POLLERR | POLLNVAL)) {
        c.release(std::nullopt, true);
        continue;
      }
      if (c.to_fd_off < c.to_fd.size()) {
        ssize_t w = ::send(c.fd, c.to_fd.data() + c.to_fd_off, c.to_fd.size() - c.to_fd_off, MSG_NOSIGNAL);
        if (w > 0) c.to_fd_off += static_cast<std::size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          c.release(std::nullopt, true);
          continue;
        }
        if (c.to_fd_off == c.to_fd.size()) {
          c.to_fd.clear();
          c.to_fd_off = 0;
        }
      }
      // The peer's EOF can arrive while its last data is still held inside libssh (the
      // descriptor was slow); only once that is out too may the descriptor see the end.
      if (c.chan_eof && !c.held && c.to_fd.empty() && !c.fd_shut) {
        ::shutdown(c.fd, SHUT_WR);
        c.fd_shut = true;
      }
      std::size_t window = c.remote_closed ? 0 : ssh_channel_window_size(c.ch);
      if (!c.fd_eof && window > 0 && (c.fd_ready & (POLLIN | POLLHUP))) {
        std::size_t want = std::min<std::size_t>(window, scratch.size());
        ssize_t r = ::recv(c.fd, scratch.data(), want, 0);
        if (r > 0) {
          if (ssh_channel_write(c.ch, scratch.data(), static_cast<uint32_t>(r)) < 0) {
            c.release(session_error(session, "Write failed"), false);
            continue;
          }
        } else if (r == 0) {
          c.fd_eof = true;
          if (ssh_channel_is_open(c.ch)) ssh_channel_send_eof(c.ch);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          // A broken descriptor (e.g. reset) is not an end of data: both directions end.
          c.release(std::nullopt, true);
          continue;
        }
      }
      c.fd_ready = 0;
      if ((c.fd_eof && c.fd_shut) || (c.remote_closed && c.to_fd.empty() && !c.held)) {
        c.release(std::nullopt, true);
        continue;
      }
      short want = 0;
      if (!c.fd_eof && ssh_channel_window_size(c.ch) > 0) want |= POLLIN;
      if (!c.to_fd.empty()) want |= POLLOUT;
      if (want != c.fd_events) {
        if (c.fd_events) ssh_event_remove_fd(event, c.fd);
        if (want) ssh_event_add_fd(event, c.fd, want, &on_bridge_fd, &c);
        c.fd_events = want;
      }
      // A consumer-side stall of a bridge ends when the descriptor took the bytes.
      if (c.held && !c.lagging()) c.shared->held_back = false;
    }

    // The peer closed the channel: release it once nothing is held back any more.
    if (c.remote_closed && !c.held && !c.gone && c.fd < 0 && c.pending_requests == 0) c.release(std::nullopt, false);
  }
  if (corked) ::setsockopt(sock, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  for (auto it = chans.begin(); it != chans.end();) {
    if (it->second->gone) it = chans.erase(it);
    else ++it;
  }
}

void SessionActor::Impl::round_keepalive() {
  if (ka_interval.count() <= 0 || !ssh_is_connected(session)) return;
  auto now = SshClock::now();
  if (now < ka_next) return;
  ka_next = now + ka_interval;
  if (rcount.in_packets == ka_last_in) ++ka_missed;
  else ka_missed = 0;
  ka_last_in = rcount.in_packets;
  if (ka_missed >= ka_max) {
    dead = AppError::ssh("Keepalive timeout: the server did not answer");
    return;
  }
  if (global_users > 0) return;
  // libssh keeps one global-request slot: the first call may only collect the answer to
  // the previous keep-alive; then the second one sends.
  auto before = rcount.out_packets;
  ssh_send_keepalive(session);
  if (rcount.out_packets == before) ssh_send_keepalive(session);
}

void SessionActor::Impl::check_alive() {
  if (adopted_fd >= 0 && ssh_get_fd(session) == adopted_fd) adopted_in_use = true;
  if (dead) return;
  int st = ssh_get_status(session);
  if (st & (SSH_CLOSED | SSH_CLOSED_ERROR)) dead = session_error(session, "Connection closed");
}

void SessionActor::Impl::finish() {
  AppError why = dead ? *dead : AppError::ssh(std::string(kSessionClosedText));
  std::deque<Job> left;
  std::vector<std::shared_ptr<detail::Completion<AppError>>> waiters;
  std::string text;
  std::shared_ptr<const ForwardHandler> handler;  // released outside the lock
  {
    std::lock_guard lk(mu);
    ended = true;
    if (!reason) reason = why;
    why = *reason;
    left.swap(jobs);
    waiters.swap(closed_waiters);
    text = disconnect_text;
    handler.swap(forward);
  }
  ended_flag = true;
  for (auto& j : left) j.c->fail(why);
  for (auto& s : steps) {
    s.c->fail(why);
    if (s.abandon) {
      try {
        s.abandon(session);
      } catch (...) {
      }
    }
  }
  steps.clear();
  for (auto& [id, c] : chans) c->release(why, false);
  chans.clear();
  for (auto ch : zombies) ssh_channel_free(ch);
  zombies.clear();
  for (auto& w : waiters) w->complete(AppResult<AppError>(why));

  ssh_event_remove_session(event, session);
  if (adopted_fd >= 0 && ssh_get_fd(session) == adopted_fd) adopted_in_use = true;
  bool libssh_holds = adopted_fd >= 0 && ssh_get_fd(session) == adopted_fd;
  bool close_ours = adopted_fd >= 0 && !adopted_in_use;  // never reached libssh's socket
  if (ssh_is_connected(session)) {
    ssh_session_set_disconnect_message(session, text.c_str());
    ssh_disconnect(session);  // leaves a descriptor given by option open
    if (libssh_holds) close_ours = true;
  }
  ssh_free(session);
  if (close_ours) ::close(adopted_fd);
  adopted_fd = -1;
  session = nullptr;
  ssh_event_remove_fd(event, wake_fd);
  ssh_event_free(event);
  event = nullptr;
}

// ---------------------------------------------------------------------------------------
// SessionActor

std::shared_ptr<SessionActor> SessionActor::create(ssh_session session, std::string label) {
  auto actor = std::shared_ptr<SessionActor>(new SessionActor());
  auto impl = std::make_shared<Impl>();
  impl->label = std::move(label);
  impl->session = session ? session : ssh_new();
  impl->owner = actor;
  impl->scratch.resize(kChannelWindow);
  ssh_set_blocking(impl->session, 0);
  int one = 1;
  ssh_options_set(impl->session, SSH_OPTIONS_NODELAY, &one);
  ssh_set_counters(impl->session, &impl->scount, &impl->rcount);
  ssh_set_message_callback(impl->session, &on_message, impl.get());
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  impl->event = ssh_event_new();
  ssh_event_add_fd(impl->event, impl->wake_fd, POLLIN, &on_wake, nullptr);
  actor->impl_ = impl;
  impl->thread = std::thread([impl] { impl->run(); });
  return actor;
}

SessionActor::~SessionActor() {
  close();
  if (impl_->thread.joinable()) {
    if (impl_->on_actor_thread()) impl_->thread.detach();
    else impl_->thread.join();
  }
}

void SessionActor::close() { disconnect(""); }

void SessionActor::disconnect(std::string description) {
  std::lock_guard lk(impl_->mu);
  if (impl_->close_requested || impl_->ended) return;
  impl_->close_requested = true;
  impl_->disconnect_text = std::move(description);
  impl_->wake();
}

bool SessionActor::is_closed() const { return impl_->ended_flag.load(); }

std::optional<AppError> SessionActor::close_reason() const {
  std::lock_guard lk(impl_->mu);
  if (!impl_->ended) return std::nullopt;
  return impl_->reason;
}

const std::string& SessionActor::label() const { return impl_->label; }

Task<AppError> SessionActor::wait_closed() {
  auto c = std::make_shared<detail::Completion<AppError>>();
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->ended) {
      c->complete(AppResult<AppError>(*impl_->reason));
    } else {
      impl_->closed_waiters.push_back(c);
    }
  }
  auto r = co_await detail::await_completion<AppError>(c, std::nullopt);
  if (!r) co_return r.error();
  co_return *r;
}

void SessionActor::post_job(std::function<void(ssh_session)> job, std::shared_ptr<detail::CompletionBase> c) {
  impl_->post(Job{std::move(job), std::move(c)});
}

void SessionActor::post_step(std::function<bool(ssh_session)> step, std::shared_ptr<detail::CompletionBase> c,
                             std::function<void(ssh_session)> abandon, Deadline deadline) {
  auto impl = impl_.get();
  auto cc = c;
  impl_->post(Job{[impl, step = std::move(step), c = std::move(c), abandon = std::move(abandon),
                   deadline](ssh_session) mutable {
                    impl->steps.push_back(Step{std::move(step), std::move(c), std::move(abandon), deadline});
                  },
                  std::move(cc)});
}

Task<AppResult<void>> SessionActor::adopt_socket(int fd) {
  auto impl = impl_.get();
  return call([impl, fd](ssh_session s) -> AppResult<void> {
    socket_t sock = fd;
    if (ssh_options_set(s, SSH_OPTIONS_FD, &sock) != SSH_OK) return unexpected(session_error(s, "Bad socket"));
    impl->adopted_fd = fd;
    return {};
  });
}

namespace {

// Opens a channel with `open` (SSH_AGAIN until the server answers) and adopts it. The
// step keeps only the channel's id, so an open left waiting does not keep the actor alive.
template <class Open>
Task<AppResult<std::shared_ptr<ActorChannel>>> open_channel(SessionActor& actor, Open open, Deadline deadline) {
  using Out = AppResult<std::shared_ptr<ActorChannel>>;
  auto impl = actor.impl().get();
  auto id = std::make_shared<std::uint64_t>(0);
  return actor.poll_until(
      [impl, id, open](ssh_session s) mutable -> std::optional<Out> {
        if (*id == 0) {
          ssh_channel ch = ssh_channel_new(s);
          if (!ch) return Out(unexpected(session_error(s, "Cannot create a channel")));
          ChannelState* st = impl->adopt(ch);
          if (!st) return Out(unexpected(AppError::ssh(std::string(kSessionClosedText))));
          st->opening = true;
          *id = st->id;
        }
        ChannelState* st = impl->chan(*id);
        if (!st || st->gone) return Out(unexpected(channel_closed_error()));
        int rc = open(st->ch);
        if (rc == SSH_AGAIN) return std::nullopt;
        // A close can only follow a confirmation: a channel the server opened and closed
        // again within one poll was opened, and its events are queued.
        if (rc != SSH_OK && !st->remote_closed) {
          auto err = session_error(s, "Opening the channel failed");
          st->release(err, false);
          return Out(unexpected(err));
        }
        st->opening = false;
        auto channel = impl->handle(*st);
        if (!channel) return Out(unexpected(AppError::ssh(std::string(kSessionClosedText))));
        return Out(std::move(channel));
      },
      deadline,
      [impl, id](ssh_session) {
        ChannelState* st = *id ? impl->chan(*id) : nullptr;
        if (!st || st->gone) return;
        // The server's answer is still to come: the channel is closed once it has.
        ssh_remove_channel_callbacks(st->ch, &st->cb);
        impl->zombies.push_back(st->ch);
        st->ch = nullptr;
        st->release(AppError::ssh(std::string(kTimedOutText)), false);
      });
}

}  // namespace

Task<AppResult<std::shared_ptr<ActorChannel>>> SessionActor::open_session(Deadline deadline) {
  return open_channel(*this, [](ssh_channel ch) { return ssh_channel_open_session(ch); }, deadline);
}

Task<AppResult<std::shared_ptr<ActorChannel>>> SessionActor::open_direct_tcpip(std::string host, std::uint16_t port,
                                                                              std::string orig_host,
                                                                              std::uint16_t orig_port,
                                                                              Deadline deadline) {
  return open_channel(
      *this,
      [host, port, orig_host, orig_port](ssh_channel ch) {
        return ssh_channel_open_forward(ch, host.c_str(), port, orig_host.c_str(), orig_port);
      },
      deadline);
}

void SessionActor::set_forward_handler(ForwardHandler handler) {
  auto h = std::make_shared<const ForwardHandler>(std::move(handler));
  std::lock_guard lk(impl_->mu);
  impl_->forward = std::move(h);
}

void SessionActor::set_keepalive(std::chrono::seconds interval, unsigned max_unanswered) {
  auto impl = impl_.get();
  auto c = std::make_shared<detail::Completion<void>>();
  post_job(
      [impl, interval, max_unanswered](ssh_session) {
        impl->ka_interval = interval;
        impl->ka_max = std::max(1u, max_unanswered);
        impl->ka_next = SshClock::now() + interval;
        impl->ka_last_in = impl->rcount.in_packets;
        impl->ka_missed = 0;
      },
      c);
}

namespace {

// A global request that shares libssh's single slot with the keep-alive: it waits for the
// slot, and an answer that arrives before its own request went out belongs to an earlier
// keep-alive and is passed over.
struct GlobalSlot {
  SessionActor::Impl* impl;
  bool holding = false;
  bool sent = false;
  void release() {
    if (holding) --impl->global_users;
    holding = false;
  }
};

}  // namespace

Task<AppResult<std::uint16_t>> SessionActor::listen_forward(std::string address, std::uint16_t port,
                                                            Deadline deadline) {
  auto impl = impl_.get();
  auto slot = std::make_shared<GlobalSlot>(GlobalSlot{impl});
  return poll_until(
      [impl, slot, address, port](ssh_session s) -> std::optional<AppResult<std::uint16_t>> {
        if (!slot->holding) {
          if (impl->global_users > 0) return std::nullopt;
          ++impl->global_users;
          slot->holding = true;
        }
        auto before = impl->rcount.out_packets;
        int bound = 0;
        int rc = ssh_channel_listen_forward(s, address.empty() ? nullptr : address.c_str(), port, &bound);
        if (impl->rcount.out_packets != before) slot->sent = true;
        if (!slot->sent) return std::nullopt;
        if (rc == SSH_AGAIN) return std::nullopt;
        slot->release();
        if (rc != SSH_OK) return AppResult<std::uint16_t>(unexpected(session_error(s, "The server refused the forward")));
        return AppResult<std::uint16_t>(static_cast<std::uint16_t>(port != 0 ? port : bound));
      },
      deadline, [slot](ssh_session) { slot->release(); });
}

Task<AppResult<void>> SessionActor::cancel_forward(std::string address, std::uint16_t port, Deadline deadline) {
  auto impl = impl_.get();
  auto slot = std::make_shared<GlobalSlot>(GlobalSlot{impl});
  return poll_until(
      [impl, slot, address, port](ssh_session s) -> std::optional<AppResult<void>> {
        if (!slot->holding) {
          if (impl->global_users > 0) return std::nullopt;
          ++impl->global_users;
          slot->holding = true;
        }
        auto before = impl->rcount.out_packets;
        int rc = ssh_channel_cancel_forward(s, address.empty() ? nullptr : address.c_str(), port);
        if (impl->rcount.out_packets != before) slot->sent = true;
        if (!slot->sent) return std::nullopt;
        if (rc == SSH_AGAIN) return std::nullopt;
        slot->release();
        if (rc != SSH_OK) return AppResult<void>(unexpected(session_error(s, "The server refused to cancel the forward")));
        return AppResult<void>();
      },
      deadline, [slot](ssh_session) { slot->release(); });
}

// ---------------------------------------------------------------------------------------
// ActorChannel

namespace {

// A channel request (pty, shell, exec, subsystem, env) driven to its answer. A request
// that is abandoned leaves libssh waiting for an answer on that channel, so the channel
// is closed then.
template <class Req>
Task<AppResult<void>> channel_request(ActorChannel& channel, Req req, Deadline deadline) {
  auto impl = channel.actor()->impl().get();
  auto id = channel.id();
  auto sent = std::make_shared<bool>(false);
  return channel.actor()->poll_until(
      [impl, id, req, sent](ssh_session s) mutable -> std::optional<AppResult<void>> {
        ChannelState* c = impl->chan(id);
        if (!c || c->gone) return AppResult<void>(unexpected(channel_closed_error()));
        if (!*sent) {
          if (c->remote_closed) return AppResult<void>(unexpected(channel_closed_error()));
          *sent = true;
          ++c->pending_requests;
        }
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

Task<AppResult<void>> channel_op(ActorChannel& channel, Op op, Deadline deadline) {
  auto impl = channel.actor()->impl().get();
  auto id = channel.id();
  auto c = std::make_shared<detail::Completion<void>>();
  op.c = c;
  channel.actor()->post_job(
      [impl, id, op = std::move(op)](ssh_session) mutable {
        ChannelState* st = impl->chan(id);
        if (!st || st->gone) {
          op.c->fail(channel_closed_error());
          return;
        }
        st->ops.push_back(std::move(op));
      },
      c);
  return detail::await_completion<void>(c, deadline);
}

}  // namespace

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
  return channel_request(
      *this, [command](ssh_channel ch) { return ssh_channel_request_exec(ch, command.c_str()); }, deadline);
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

Task<AppResult<void>> ActorChannel::write(std::vector<std::uint8_t> bytes, Deadline deadline) {
  Op op{Op::Kind::Data, std::move(bytes), 0, nullptr};
  return channel_op(*this, std::move(op), deadline);
}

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
        st->window = std::max<std::uint32_t>(bytes, kChannelWindow);
        st->topup_due = true;
      },
      c);
}

Task<AppResult<void>> ActorChannel::send_eof() {
  return channel_op(*this, Op{Op::Kind::Eof, {}, 0, nullptr}, std::nullopt);
}

Task<AppResult<void>> ActorChannel::close() {
  return channel_op(*this, Op{Op::Kind::Close, {}, 0, nullptr}, std::nullopt);
}

Task<ChannelEvent> ActorChannel::next() {
  for (;;) {
    auto ev = co_await next_until(std::nullopt);
    if (ev) co_return std::move(*ev);
  }
}

Task<std::optional<ChannelEvent>> ActorChannel::next(SshClock::time_point deadline) {
  return next_until(deadline);
}

Task<std::optional<ChannelEvent>> ActorChannel::next_until(Deadline deadline) {
  std::shared_ptr<detail::Completion<ChannelEvent>> c;
  {
    std::unique_lock lk(shared_->mu);
    if (!shared_->queue.empty()) {
      ChannelEvent ev = std::move(shared_->queue.front());
      shared_->queue.pop_front();
      if (ev.kind == ChannelEvent::Kind::Stdout || ev.kind == ChannelEvent::Kind::Stderr)
        shared_->bytes -= ev.data.size();
      bool wake = shared_->held_back.load() && shared_->bytes < kChannelBufferLimit / 2;
      lk.unlock();
      if (wake && shared_->wake) shared_->wake();
      co_return std::optional<ChannelEvent>(std::move(ev));
    }
    if (shared_->final) co_return std::optional<ChannelEvent>(shared_->closed);
    c = std::make_shared<detail::Completion<ChannelEvent>>();
    shared_->reader = c;
  }
  auto r = co_await detail::await_completion<ChannelEvent>(c, deadline);
  if (!r) {
    std::lock_guard lk(shared_->mu);
    if (shared_->reader == c) shared_->reader.reset();
    co_return std::nullopt;
  }
  co_return std::optional<ChannelEvent>(std::move(*r));
}

Task<AppResult<void>> ActorChannel::bridge(int fd) {
  auto impl = actor_->impl().get();
  auto id = id_;
  auto c = std::make_shared<detail::Completion<void>>();
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (actor_->is_closed()) {
    ::close(fd);
    co_return unexpected(actor_->close_reason().value_or(AppError::ssh(std::string(kSessionClosedText))));
  }
  actor_->post_job(
      [impl, id, fd, c](ssh_session) {
        ChannelState* st = impl->chan(id);
        if (!st || st->gone) {
          ::close(fd);
          c->fail(channel_closed_error());
          return;
        }
        st->fd = fd;
        st->bridge_done = c;
        // Whatever the consumer has not read yet goes to the descriptor first.
        std::deque<ChannelEvent> pending;
        {
          std::lock_guard lk(st->shared->mu);
          pending.swap(st->shared->queue);
          st->shared->bytes = 0;
        }
        for (auto& ev : pending) {
          if (ev.kind == ChannelEvent::Kind::Stdout) st->to_fd.insert(st->to_fd.end(), ev.data.begin(), ev.data.end());
          if (ev.kind == ChannelEvent::Kind::Eof) st->chan_eof = true;
        }
        st->fd_ready = POLLIN | POLLOUT;
      },
      c);
  // Closing the descriptor on an actor that has already ended.
  auto r = co_await detail::await_completion<void>(c, std::nullopt);
  co_return r;
}

}  // namespace hv
