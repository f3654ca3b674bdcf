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

#include "ssh/actor_internal.h"

namespace hv {

bool is_timeout(const AppError& e) { return e.kind() == AppError::Kind::Ssh && e.message() == kTimedOutText; }

namespace {

int on_wake(socket_t fd, int, void*) {
  std::uint64_t v;
  [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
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

  for (auto& [id, cp] : chans) {
    ChannelState& c = *cp;
    if (c.gone || c.opening) continue;
    pull_held_back(c);
    top_up_window(c);
    run_ops(c);
    if (c.gone) continue;
    pump_bridge(c);

    // The peer closed the channel: release it once nothing is held back any more.
    if (c.remote_closed && !c.held && !c.gone && c.fd < 0 && c.pending_requests == 0) c.release(std::nullopt, false);
  }
  if (corked) ::setsockopt(sock, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  for (auto it = chans.begin(); it != chans.end();) {
    if (it->second->gone) it = chans.erase(it);
    else ++it;
  }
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
  }
}

void SessionActor::Impl::pull_held_back(ChannelState& c) {
  // Pull back what was held inside libssh once the consumer has made room.
  if (!c.held || c.lagging()) return;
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

void SessionActor::Impl::top_up_window(ChannelState& c) {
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
  ssh_set_message_callback(impl->session, &on_forwarded_open, impl.get());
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
