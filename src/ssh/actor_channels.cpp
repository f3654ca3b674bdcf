// Channels under the actor's care: adopting a libssh channel (its callbacks and receive
// queue), the handle its user holds, and opening session and direct-tcpip channels.
#include "ssh/session_actor.h"

#include "ssh/actor_internal.h"

namespace hv {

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

namespace {

// The answer of an open; a deadline that passed while a refused open waited to be tried
// again gives the server's refusal, not a time-out.
Task<AppResult<std::shared_ptr<ActorChannel>>> await_open(Task<AppResult<std::shared_ptr<ActorChannel>>> attempt,
                                                          std::shared_ptr<OpenRetry> retry) {
  auto r = co_await std::move(attempt);
  if (!r && is_timeout(r.error())) {
    std::lock_guard lk(retry->mu);
    if (retry->refusal) co_return unexpected(*retry->refusal);
  }
  co_return r;
}

// Opens a channel with `open` (SSH_AGAIN until the server answers) and adopts it. The
// step keeps only the channel's id, so an open left waiting does not keep the actor alive.
// A refusal that may pass (see refusal_may_pass) while other channels are busy is tried
// again (see kRetryFirstPause).
template <class Open>
Task<AppResult<std::shared_ptr<ActorChannel>>> open_channel(SessionActor& actor, Open open, bool session_channel,
                                                            Deadline deadline) {
  using Out = AppResult<std::shared_ptr<ActorChannel>>;
  auto impl = actor.impl().get();
  auto id = std::make_shared<std::uint64_t>(0);
  auto retry = std::make_shared<OpenRetry>();
  retry->give_up = deadline;
  auto attempt = actor.poll_until(
      [impl, id, open, retry, session_channel,
       ending_wait = std::optional<SshClock::time_point>()](ssh_session s) mutable -> std::optional<Out> {
        bool by_turn = false;  // a channel closed for this attempt
        if (retry->waiting) {
          if (!retry->go && SshClock::now() < retry->retry_at) return std::nullopt;
          by_turn = retry->go;
          retry->waiting = false;
          retry->go = false;
        }
        if (*id == 0) {
          {
            // No channel opens once a disconnect has been asked for.
            std::lock_guard lk(impl->mu);
            if (impl->close_requested) return Out(unexpected(AppError::ssh(std::string(kSessionClosedText))));
          }
          if (session_channel && impl->session_ending()) {
            auto now = SshClock::now();
            if (!ending_wait) ending_wait = now + kOpenAfterEndingWait;
            if (now < *ending_wait) return std::nullopt;
          }
          ssh_channel ch = ssh_channel_new(s);
          if (!ch) return Out(unexpected(session_error(s, "Cannot create a channel")));
          ChannelState* st = impl->adopt(ch);
          if (!st) return Out(unexpected(AppError::ssh(std::string(kSessionClosedText))));
          st->opening = true;
          st->open_sent = SshClock::now();
          st->session = session_channel;
          *id = st->id;
        }
        ChannelState* st = impl->chan(*id);
        if (!st || st->gone) return Out(unexpected(channel_closed_error()));
        int rc = open(st->ch);
        if (rc == SSH_AGAIN) return std::nullopt;
        // A close can only follow a confirmation: a channel the server opened and closed
        // again within one poll was opened, and its events are queued.
        if (rc != SSH_OK && !st->remote_closed) {
          std::optional<OpenRefusal> refusal;
          if (auto local = local_channel_number(s, st->ch)) {
            auto it = impl->open_refusals.find(*local);
            if (it != impl->open_refusals.end()) {
              refusal = std::move(it->second);
              impl->open_refusals.erase(it);
            }
          }
          const bool may_pass = refusal && refusal_may_pass(*refusal, session_channel);
          auto err = open_refused_error(std::move(refusal), s);
          const auto refused_id = *id;
          st->release(err, false);
          *id = 0;
          auto now = SshClock::now();
          if (!retry->give_up) retry->give_up = now + kRefusedOpenPatience;
          if (may_pass && impl->others_busy(refused_id) && now + retry->pause < *retry->give_up) {
            {
              std::lock_guard lk(retry->mu);
              retry->refusal = err;
            }
            // Refused right after a close: the server has not let go of that channel yet,
            // so this open stays first in line and tries again soon.
            if (by_turn) retry->pause = kRetryFirstPause;
            retry->waiting = true;
            retry->retry_at = now + retry->pause;
            retry->pause = std::min(retry->pause * 2, kRetryLongestPause);
            if (!retry->queued) {
              retry->queued = true;
              if (by_turn) impl->open_retries.push_front(retry);
              else impl->open_retries.push_back(retry);
            }
            if (session_channel) impl->want_channel();
            return std::nullopt;
          }
          return Out(unexpected(err));
        }
        st->opening = false;
        if (SshClock::now() - st->open_sent < kShortPathOpen) st->read_slice = kShortPathSlice;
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
  return await_open(std::move(attempt), std::move(retry));
}

}  // namespace

void SessionActor::Impl::want_channel() {
  std::shared_ptr<const std::function<void()>> fn;
  {
    std::lock_guard lk(mu);
    fn = channel_wanted;
  }
  if (fn && *fn) (*fn)();
}

void SessionActor::set_channel_wanted(std::function<void()> fn) {
  auto f = std::make_shared<const std::function<void()>>(std::move(fn));
  std::shared_ptr<const std::function<void()>> old;  // released outside the lock
  std::lock_guard lk(impl_->mu);
  if (impl_->ended) return;
  old = std::move(impl_->channel_wanted);
  impl_->channel_wanted = std::move(f);
}

Task<AppResult<std::shared_ptr<ActorChannel>>> SessionActor::open_session(Deadline deadline) {
  return open_channel(*this, [](ssh_channel ch) { return ssh_channel_open_session(ch); }, true, deadline);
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
      false, deadline);
}

}  // namespace hv
