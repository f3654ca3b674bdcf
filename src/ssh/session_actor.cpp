// The session actor's thread: its loop, each round (jobs, steps, channels, keep-alive), the
// end of the session, and the actor's own life-cycle calls (create, close, jobs and steps
// posted from other threads). See session_actor.h for the design and actor_internal.h for
// the state the actor's files share.
#include "ssh/session_actor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "ssh/actor_internal.h"

namespace hv {

bool is_timeout(const AppError& e) { return e.kind() == AppError::Kind::Ssh && e.message() == kTimedOutText; }

namespace {

// libssh's log callback, level and user data are per thread; each actor thread installs its
// own with itself as the user data.
void on_libssh_log(int, const char*, const char* text, void* ud) {
  auto* current_actor = static_cast<SessionActor::Impl*>(ud);
  static constexpr std::string_view kPrefix = "Channel opening failure: channel ";
  if (!current_actor || !text) return;
  std::string_view line(text);
  auto at = line.find(kPrefix);
  if (at == std::string_view::npos) return;
  // "Channel opening failure: channel {local} error ({code}) {description}"
  unsigned local = 0, code = 0;
  int used = 0;
  std::string rest(line.substr(at + kPrefix.size()));
  if (std::sscanf(rest.c_str(), "%u error (%u) %n", &local, &code, &used) != 2) return;
  OpenRefusal r;
  r.code = code;
  r.description = rest.substr(static_cast<std::size_t>(used));
  current_actor->open_refusals[local] = std::move(r);
}

int on_wake(socket_t fd, int, void* ud) {
  std::uint64_t v;
  [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
  static_cast<SessionActor::Impl*>(ud)->woken = true;
  return 0;
}

}  // namespace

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
  // Work that came in while the round ran: a wake-up that one of libssh's own polls took,
  // packets read after the steps had looked, a step that finished while others wait.
  if (woken || again || write_cut_short || rcount.in_packets != packets_after_poll) return 0;
  auto now = SshClock::now();
  auto until = [&](SshClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
  };
  long ms = steps.empty() && zombies.empty() ? idle_tick_ms : step_tick_ms;
  if (rcvlowat > 1) ms = std::min<long>(ms, kCoalesceWaitMs);
  for (const auto& s : steps)
    if (s.deadline) ms = std::min<long>(ms, until(*s.deadline));
  if (ka_interval.count() > 0) ms = std::min<long>(ms, until(ka_next));
  for (const auto& w : open_retries)
    if (auto r = w.lock(); r && r->waiting) ms = std::min<long>(ms, until(r->retry_at));
  for (const auto& [id, c] : chans) {
    if (c->lingering) {
      ms = std::min<long>(ms, c->remote_closed ? 0 : until(c->linger_until));
      continue;
    }
    if (!c->inbox.empty() || !c->to_fd.empty()) ms = 0;
    // A channel waiting to be released, or with queued work, is looked at again soon.
    if (c->remote_closed || c->topup_due || !c->ops.empty() || !c->from_fd.empty()) ms = std::min<long>(ms, step_tick_ms);
    if (c->held && !c->lagging()) ms = 0;
  }
  return static_cast<int>(std::max<long>(ms, 0));
}

// libssh reads at most this much from the socket per poll (our build of it reads more than
// upstream's 4 KiB; the build passes its size to this file alone). A read that comes back
// full means the kernel holds more, so the round polls again at once.
constexpr std::uint64_t kLibsshReadSize = HALVARAN_LIBSSH_READ_SIZE;
// Our build of libssh opens channels with the window the actor keeps, so that the server
// may fill it from the first round trip (the top-up below only keeps it full).
static_assert(HALVARAN_LIBSSH_INITIAL_WINDOW == kChannelWindow);

void SessionActor::Impl::run() {
  thread_id = std::this_thread::get_id();
  listen_for_open_refusals(this);
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (close_requested) break;
    }
    ssh_event_add_session(event, session);
    const std::uint64_t round_start = scount.in_bytes;
    const std::uint64_t bridged_start = bridged_bytes;
    std::uint64_t before = round_start;
    const int timeout = poll_timeout();
    ssh_event_dopoll(event, timeout);
    while (scount.in_bytes - before >= kLibsshReadSize && scount.in_bytes - round_start < kRoundReadBytes) {
      before = scount.in_bytes;
      ssh_event_dopoll(event, 0);
    }
    const std::uint64_t got = scount.in_bytes - round_start;
    const bool exchanging = ssh_session_in_key_exchange(session) != 0;
    coalesce_reads(got, exchanging);
    if (got != 0 && (exchanging || (bridged_bytes - bridged_start) * 2 > got)) ack_now();
    // From here on a wake-up, a packet or a finished step is news for the next poll: the
    // jobs posted so far are taken just below.
    woken = false;
    again = false;
    packets_after_poll = rcount.in_packets;
    for (auto& [id, c] : chans) c->flush();
    round_jobs();
    ssh_event_add_session(event, session);
    round_steps();
    round_channels();
    round_keepalive();
    check_alive();
    if (dead) break;
    for (auto& [id, c] : chans) c->flush();
  }
  finish();
}

bool SessionActor::Impl::on_tcp() {
  if (!tcp_socket) {
    const int fd = ssh_get_fd(session);
    if (fd < 0) return false;
    int protocol = 0;
    socklen_t len = sizeof protocol;
    tcp_socket = ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 && protocol == IPPROTO_TCP;
  }
  return *tcp_socket;
}

void SessionActor::Impl::coalesce_reads(std::uint64_t got, bool exchanging) {
  // Only a TCP socket's poll waits for the mark. libssh makes its socket blocking once
  // connected and reads it whenever the poll said it may: a socket pair (the bridge of a
  // jump host, a stream through the WireGuard tunnel) says so for any byte, and the
  // blocking read then waits for the mark. The rest of a stream shorter than the mark, and
  // everything after it, waited for ever (the server had sent it all and waited for us).
  if (!on_tcp()) return;
  int want = rcvlowat;
  const auto now = SshClock::now();
  if (got != 0) last_read = now;
  if (exchanging) {
    last_key_exchange = now;
    want = 1;  // only its short messages come now, each worth a wake-up
  } else if (got >= kCoalesceAfter && rcvlowat < kCoalesceBytes) {
    // Raised again while it is below the full mark: the first time it can be held to a
    // quarter of a receive buffer the kernel has not yet grown.
    if (now - last_key_exchange >= kCoalesceRest) want = kCoalesceBytes;
  } else if (rcvlowat > 1 && now - last_read >= std::chrono::milliseconds(kCoalesceWaitMs)) {
    // Nothing read for a whole wait: the stream paused or slowed. A round woken by
    // something else (a posted job, a descriptor, the writer) says nothing about it, and
    // turning the mark off there turned it off and on again thousands of times a GiB.
    want = 1;
  }
  if (want == rcvlowat) return;
  const int fd = ssh_get_fd(session);
  if (fd < 0) return;
  if (want > 1) {
    // A mark above half the receive buffer makes the kernel enlarge the buffer and clamp
    // the advertised window to the mark, which would slow a long path down.
    int rcvbuf = 0;
    socklen_t len = sizeof rcvbuf;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len) != 0) return;
    want = std::min(want, rcvbuf / 4);
    if (want <= 1 || want == rcvlowat) return;
  }
  // Off counts as done even when the call fails (a broken socket): the short poll goes.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) == 0 || want == 1) rcvlowat = want;
}

void SessionActor::Impl::ack_now() {
  // OpenSSH's server leaves Nagle's rule on for sessions without a terminal: its TCP holds
  // a short segment back while what it sent before waits for our acknowledgement, and the
  // kernel delays that by up to 40 ms when we have nothing to send it with. During a key
  // exchange we send nothing else (the window adjustments wait behind it), so in the
  // middle of a download every exchange (one per GiB) waited 40 ms for the server's first
  // answer and as long again for later ones, over 200 ms in all. Quick-ack mode does not
  // stick (the kernel leaves it by itself), so it is asked for after each such round; it
  // also sends the acknowledgement due for what the round took.
  //
  // Outside a key exchange it depends on what the data feeds. A download over SFTP sends
  // the server a stream of read requests that carry the acknowledgements, and quick ones
  // cost it a few per cent of its speed in extra packets for the server. A tunnel's
  // download sends the server only a window adjustment now and then, the server is what
  // limits it (the bytes only pass through the actor to the descriptor), and quick
  // acknowledgements after each round that fed a bridge made it a tenth faster on loopback
  // (16 runs each, interleaved: 624 against 559 MB/s on average).
  if (!on_tcp()) return;
  int one = 1;
  (void)::setsockopt(ssh_get_fd(session), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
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
    else again = true;
  }
  // Steps added while these ran (by jobs) come after the older ones.
  for (auto& s : steps) keep.push_back(std::move(s));
  steps.swap(keep);
}


void SessionActor::Impl::round_channels() {
  close_abandoned_opens();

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

  const auto now = SshClock::now();  // one reading for the round's window pacing
  for (auto& [id, cp] : chans) {
    ChannelState& c = *cp;
    if (c.lingering) {
      linger_turn(c);
      continue;
    }
    if (c.gone || c.opening) continue;
    pull_held_back(c);
    top_up_window(c, now);
    run_ops(c);
    if (c.gone) continue;
    pump_bridge(c);

    // The peer closed the channel: release it once nothing is held back any more.
    if (c.remote_closed && !c.held && !c.gone && c.fd < 0 && c.pending_requests == 0) c.release(std::nullopt, false);
  }
  if (corked) ::setsockopt(sock, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  for (auto it = chans.begin(); it != chans.end();) {
    if (it->second->gone && !it->second->ch) it = chans.erase(it);
    else ++it;
  }
  if (steps.empty()) open_retries.clear();
}

void SessionActor::Impl::retire(ChannelState& c) {
  // Nothing to hand-shake: the session is gone, the server closed first or the channel
  // never opened.
  if (!ssh_is_connected(session) || c.remote_closed || !ssh_channel_is_open(c.ch)) {
    free_channel(c);
    return;
  }
  c.lingering = true;
  c.held = false;
  if (c.chan_eof) {
    c.linger_until = SshClock::now() + kCloseAfterEofWait;
  } else {
    ssh_channel_close(c.ch);
    c.close_sent = true;
    c.linger_until = SshClock::now() + kCloseReplyWait;
  }
  // Whatever libssh holds for the channel is not wanted any more; dropping it keeps the
  // window moving, so that the server can get to its CLOSE.
  for (int is_stderr = 0; is_stderr < 2; ++is_stderr)
    for (int guard = 0; guard < 64 && c.ch && ssh_channel_poll(c.ch, is_stderr) > 0; ++guard)
      if (ssh_channel_read_nonblocking(c.ch, scratch.data(), static_cast<uint32_t>(scratch.size()), is_stderr) <= 0)
        break;
}

void SessionActor::Impl::linger_turn(ChannelState& c) {
  if (!c.ch) return;
  // The server's CLOSE has come: libssh answers it with ours (unless sent) and frees it.
  if (c.remote_closed || !ssh_is_connected(session)) {
    free_channel(c);
    return;
  }
  if (SshClock::now() < c.linger_until) return;
  if (!c.close_sent) {
    ssh_channel_close(c.ch);
    c.close_sent = true;
    c.linger_until = SshClock::now() + kCloseReplyWait;
    return;
  }
  free_channel(c);  // no answer: libssh frees it when the CLOSE comes, or with the session
}

void SessionActor::Impl::free_channel(ChannelState& c) {
  if (!c.ch) return;
  const bool was_open = !c.opening;
  ssh_remove_channel_callbacks(c.ch, &c.cb);
  ssh_channel_free(c.ch);
  c.ch = nullptr;
  c.lingering = false;
  if (!was_open) return;
  note_close();
  // An open may be waiting for this channel's end (see kOpenAfterEndingWait).
  if (!steps.empty()) again = true;
}

void SessionActor::Impl::note_close() {
  last_close = SshClock::now();
  // One closed channel makes room for one refused open: the oldest waiting goes first.
  while (!open_retries.empty()) {
    auto r = open_retries.front().lock();
    open_retries.pop_front();
    if (r) r->queued = false;
    if (r && r->waiting) {
      r->go = true;
      again = true;
      break;
    }
  }
}

bool SessionActor::Impl::others_busy(std::uint64_t except) const {
  if (!zombies.empty()) return true;
  for (const auto& [id, c] : chans)
    if (id != except && c->ch) return true;
  return last_close != SshClock::time_point{} && SshClock::now() - last_close < kRecentClose;
}

bool SessionActor::Impl::session_ending() const {
  const auto now = SshClock::now();
  for (const auto& [id, c] : chans)
    if (c->session && c->ch && !c->opening && c->chan_eof && now - c->eof_at < kOpenAfterEndingWait) return true;
  return false;
}

void SessionActor::Impl::close_abandoned_opens() {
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
    if (rc == SSH_OK) note_close();
  }
}

void SessionActor::Impl::pull_held_back(ChannelState& c) {
  // Pull back what was held inside libssh once the consumer has made room.
  if (!c.held || c.lagging()) return;
  bool empty = true;
  int looked = 0;
  for (int is_stderr = 0; is_stderr < 2 && !c.lagging(); ++is_stderr) {
    for (int guard = 0; guard < 64 && !c.lagging(); ++guard) {
      int n = ssh_channel_read_nonblocking(c.ch, scratch.data(), static_cast<uint32_t>(scratch.size()), is_stderr);
      if (n <= 0) break;
      c.deliver_data(is_stderr != 0, scratch.data(), static_cast<std::size_t>(n));
    }
    // Every poll from here on may take in packets of either stream (one for stderr brings in
    // stdout too), and on_data turns them away while the channel is held: they stay inside
    // libssh with nothing to call for them again but a later packet. Clearing `held` then
    // would pass the EOF that follows them on without them.
    if (is_stderr == 0) c.refused = false;
    if (ssh_channel_poll(c.ch, is_stderr) > 0) empty = false;
    ++looked;
  }
  if (empty && looked == 2 && !c.refused && !c.lagging()) {
    c.held = false;
    c.shared->held_back = false;
    c.flush();
    for (auto& ev : c.deferred) c.shared->push(std::move(ev));
    c.deferred.clear();
  }
}

void SessionActor::Impl::pace_window(ChannelState& c, SshClock::time_point now) {
  if (c.held || c.lagging()) {
    c.window = c.base_window;
    c.paced_from = c.taken_seen = c.taken;
    c.window_since = now;
    return;
  }
  if (c.taken == c.taken_seen) return;  // nothing came for it this round
  if (now - c.data_at >= kStreamPause) {
    // A pause is left out of the stream's time: an idle channel does not look slow, and a
    // stream that stalls now and then (a busy machine) keeps what it has counted.
    if (c.taken_seen == c.paced_from) c.window_since = now;
    else c.window_since += now - c.data_at;
  }
  c.data_at = now;
  c.taken_seen = c.taken;
  const std::uint64_t timed = c.taken - c.paced_from;
  if (timed < c.window) return;
  const double seconds = std::chrono::duration<double>(now - c.window_since).count();
  const double pace = seconds > 0 ? double(timed) / seconds : kFastStream;
  if (pace < kSlowStream && c.window < kStreamWindow) {
    std::uint64_t grown = 0;
    for (const auto& [id, o] : chans)
      if (o->window > o->base_window) grown += o->window - o->base_window;
    const std::uint32_t next = std::min<std::uint32_t>(kStreamWindow, c.window * 2);
    if (grown + (next - c.window) <= kStreamWindowBudget) {
      c.window = next;
      c.topup_due = true;
    }
  } else if (pace >= kFastStream && c.window > c.base_window) {
    // Fast after all (it grew while the connection started up): back towards the start.
    c.window = std::max(c.base_window, c.window / 2);
  }
  c.paced_from = c.taken;
  c.window_since = now;
}

void SessionActor::Impl::top_up_window(ChannelState& c, SshClock::time_point now) {
  // Keep the receive window of a busy channel at its full size; libssh alone stops at
  // 1,280,000 bytes unless a read asks for more.
  if (c.remote_closed || c.chan_eof) c.topup_due = false;
  pace_window(c, now);
  // Topped up once a sixteenth of it is used, so that a sender on a long path never waits
  // for the adjustment (an adjustment at half the window halves such a transfer's speed),
  // and what it may have in flight stays within 1/16 of the window (at an eighth, a 2 MiB
  // window over a 20 ms round trip ran a tenth below OpenSSH's client, which adjusts every
  // three packets). Each top-up costs the actor a packet and a system call, so not more often.
  if (!c.held && !c.remote_closed && !c.chan_eof && (c.topup_due || c.taken - c.topped_up_at >= c.window / 16) &&
      ssh_channel_is_open(c.ch)) {
    c.topup_due = false;
    c.topped_up_at = c.taken;
    // Our libssh's own call: a read would poll the socket (every descriptor of the event)
    // before it sends the adjustment, and the round has just done that. Nothing waits in
    // libssh's buffer here: the callback takes everything while the channel is not held.
    (void)ssh_channel_grow_window(c.ch, c.window);
  }
  c.flush();
}

void SessionActor::Impl::run_ops(ChannelState& c) {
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
  std::shared_ptr<const std::function<void()>> wanted;
  {
    std::lock_guard lk(mu);
    wanted.swap(channel_wanted);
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
  for (auto& [id, c] : chans) {
    c->release(why, false);
    free_channel(*c);  // the ones still in their close handshake
  }
  chans.clear();
  bridge_writer.reset();
  open_retries.clear();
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

namespace actor_impl {

void listen_for_open_refusals(SessionActor::Impl* impl) {
  ssh_set_log_callback(&on_libssh_log);
  ssh_set_log_userdata(impl);
  if (ssh_get_log_level() < SSH_LOG_WARN) ssh_set_log_level(SSH_LOG_WARN);
}

std::optional<std::uint32_t> local_channel_number(ssh_session session, ssh_channel ch) {
  // libssh 0.10's channel record starts with its session, then our channel number.
  struct Head {
    ssh_session session;
    std::uint32_t local_channel;
  };
  if (!ch) return std::nullopt;
  Head head;
  std::memcpy(&head, ch, sizeof head);
  if (head.session != session) return std::nullopt;
  return head.local_channel;
}

std::uint32_t peer_max_packet(ssh_session session, ssh_channel ch) {
  // libssh 0.10's channel record, up to the peer's maximum packet.
  struct Head {
    ssh_session session;
    std::uint32_t local_channel;
    std::uint32_t local_window;
    int local_eof;
    std::uint32_t local_maxpacket;
    std::uint32_t remote_channel;
    std::uint32_t remote_window;
    int remote_eof;
    std::uint32_t remote_maxpacket;
  };
  if (!ch) return kProtocolMinPacket;
  Head head;
  std::memcpy(&head, ch, sizeof head);
  if (head.session != session || head.remote_maxpacket == 0) return kProtocolMinPacket;
  return std::min(head.remote_maxpacket, kLibsshMaxPacket);
}

bool refusal_may_pass(const OpenRefusal& r, bool session_channel) {
  // 4: resource shortage. 2 ("connect failed") is what OpenSSH answers a session open
  // beyond MaxSessions with; for a direct-tcpip channel it means the target refused.
  constexpr std::uint32_t kConnectFailed = 2, kResourceShortage = 4;
  return r.code == kResourceShortage || (session_channel && r.code == kConnectFailed);
}

AppError open_refused_error(std::optional<OpenRefusal> refusal, ssh_session session) {
  if (!refusal) return session_error(session, "Opening the channel failed");
  std::string why = refusal->description.empty() ? "no reason given" : refusal->description;
  return AppError::ssh(fmt::format(
      "The server refused to open another channel on this connection (reason {}: {}).", refusal->code, why));
}

}  // namespace actor_impl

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
  ssh_set_message_callback(impl->session, &on_forwarded_open, impl.get());
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  impl->event = ssh_event_new();
  ssh_event_add_fd(impl->event, impl->wake_fd, POLLIN, &on_wake, impl.get());
  actor->impl_ = impl;
  impl->thread = std::thread([impl]() mutable {
    impl->run();
    impl.reset();
    end_thread_crypto();
  });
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

void SessionActor::set_safety_ticks(std::chrono::milliseconds idle, std::chrono::milliseconds waiting) {
  auto impl = impl_.get();
  auto c = std::make_shared<detail::Completion<void>>();
  post_job(
      [impl, idle, waiting](ssh_session) {
        impl->idle_tick_ms = static_cast<int>(std::max<long long>(1, idle.count()));
        impl->step_tick_ms = static_cast<int>(std::max<long long>(1, waiting.count()));
      },
      c);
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

}  // namespace hv
