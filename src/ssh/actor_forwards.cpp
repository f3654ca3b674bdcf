// Forwards: channels the server opens for a remote forward (handed to the installed
// handler), the tcpip-forward and cancel requests that share libssh's one global-request
// slot with the keep-alive, and the bridge that copies a channel to and from a descriptor.
#include "ssh/session_actor.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "ssh/actor_internal.h"

namespace hv {

int on_bridge_fd(socket_t, int revents, void* ud) {
  static_cast<ChannelState*>(ud)->fd_ready |= static_cast<short>(revents);
  return 0;
}

int on_forwarded_open(ssh_session, ssh_message msg, void* ud) {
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

void SessionActor::set_forward_handler(ForwardHandler handler) {
  auto h = std::make_shared<const ForwardHandler>(std::move(handler));
  std::lock_guard lk(impl_->mu);
  impl_->forward = std::move(h);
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

void SessionActor::Impl::pump_bridge(ChannelState& c) {
  // A bridged descriptor: move bytes both ways and pass EOF on.
  if (c.fd < 0) return;
  if (c.fd_ready & (POLLERR | POLLNVAL)) {
    c.release(std::nullopt, true);
    return;
  }
  if (c.to_fd_off < c.to_fd.size()) {
    ssize_t w = ::send(c.fd, c.to_fd.data() + c.to_fd_off, c.to_fd.size() - c.to_fd_off, MSG_NOSIGNAL);
    if (w > 0) c.to_fd_off += static_cast<std::size_t>(w);
    else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      c.release(std::nullopt, true);
      return;
    }
    // What went out leaves the buffer, so that it never holds more than the bytes still
    // owed to the descriptor (a consumer that always takes a little less than is waiting
    // would otherwise make it grow with everything the peer sends).
    if (c.to_fd_off == c.to_fd.size()) {
      c.to_fd.clear();
    } else if (c.to_fd_off > 0) {
      c.to_fd.erase(c.to_fd.begin(), c.to_fd.begin() + static_cast<std::ptrdiff_t>(c.to_fd_off));
    }
    c.to_fd_off = 0;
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
        return;
      }
    } else if (r == 0) {
      c.fd_eof = true;
      if (ssh_channel_is_open(c.ch)) ssh_channel_send_eof(c.ch);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // A broken descriptor (e.g. reset) is not an end of data: both directions end.
      c.release(std::nullopt, true);
      return;
    }
  }
  c.fd_ready = 0;
  if ((c.fd_eof && c.fd_shut) || (c.remote_closed && c.to_fd.empty() && !c.held)) {
    c.release(std::nullopt, true);
    return;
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
