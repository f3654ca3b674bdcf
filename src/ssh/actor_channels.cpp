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

}  // namespace hv
