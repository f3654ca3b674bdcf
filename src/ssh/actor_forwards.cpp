// Forwards: channels the server opens for a remote forward (handed to the installed
// handler), the tcpip-forward and cancel requests that share libssh's one global-request
// slot with the keep-alive, and the bridge that copies a channel to and from a descriptor.
#include "ssh/session_actor.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <system_error>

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

std::optional<std::size_t> SessionActor::Impl::write_up(ChannelState& c, const std::uint8_t* p, std::size_t n) {
  // libssh may take less than asked, even nothing with the window open: while a key
  // exchange runs it writes no data. The caller keeps the rest and offers it again (the
  // exchange ends with a packet from the server, which brings the next round); dropping it
  // would leave a hole in the stream.
  int rc = ssh_channel_write(c.ch, p, static_cast<uint32_t>(n));
  if (rc < 0) {
    c.release(session_error(session, "Write failed"), false);
    return std::nullopt;
  }
  return std::min(static_cast<std::size_t>(rc), n);
}

void SessionActor::Impl::pump_bridge(ChannelState& c) {
  // A bridged descriptor: move bytes both ways and pass EOF on.
  if (c.fd < 0) return;
  if (c.fd_ready & (POLLERR | POLLNVAL)) {
    c.release(std::nullopt, true);
    return;
  }
  if ((c.fd_ready & (POLLOUT | POLLHUP)) && c.out->blocked) bridge_writer->unblock(*c.out);
  // What came this round goes to the writer as one buffer.
  if (!c.to_fd.empty()) bridge_writer->push(*c.out, c.to_fd);
  if (c.out->failed) {
    c.release(std::nullopt, true);
    return;
  }
  // The peer's EOF can arrive while its last data is still held inside libssh (the
  // descriptor was slow); only once that is out too may the descriptor see the end.
  if (c.chan_eof && !c.held && !c.eof_passed) {
    bridge_writer->finish(*c.out);
    c.eof_passed = true;
  }
  if (c.out->shut) c.fd_shut = true;
  // What libssh did not take last time goes before anything new is read.
  if (!c.from_fd.empty() && !c.remote_closed) {
    auto took = write_up(c, c.from_fd.data() + c.from_fd_off, c.from_fd.size() - c.from_fd_off);
    if (!took) return;
    c.from_fd_off += *took;
    if (c.from_fd_off == c.from_fd.size()) {
      c.from_fd.clear();
      c.from_fd_off = 0;
    }
  }
  std::size_t window = c.remote_closed ? 0 : ssh_channel_window_size(c.ch);
  if (!c.fd_eof && window > 0 && c.from_fd.empty() && (c.fd_ready & (POLLIN | POLLHUP))) {
    std::size_t want = std::min({window, scratch.size(), c.read_slice});
    ssize_t r = ::recv(c.fd, scratch.data(), want, 0);
    if (r > 0) {
      const auto got = static_cast<std::size_t>(r);
      auto took = write_up(c, scratch.data(), got);
      if (!took) return;
      if (*took < got) c.from_fd.assign(scratch.data() + *took, scratch.data() + got);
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
  // A held-back channel, and one the peer has closed, wait for the writer. Asked for before
  // its queue is looked at, so that a writer emptying it from then on wakes the actor and
  // neither waits for a tick.
  if (c.held || c.remote_closed) c.out->notify = true;
  // Bytes can reach `to_fd` after the push above: a libssh call of this turn (the write up,
  // the EOF) handles incoming packets too, and the CLOSE may come with them.
  const bool all_sent = c.to_fd.empty() && c.out->queued == 0;
  if ((c.fd_eof && c.fd_shut) || (c.remote_closed && all_sent && !c.held)) {
    c.release(std::nullopt, true);
    return;
  }
  short want = 0;
  if (!c.fd_eof && c.from_fd.empty() && ssh_channel_window_size(c.ch) > 0) want |= POLLIN;
  if (c.out->blocked) want |= POLLOUT;
  if (want != c.fd_events) {
    if (c.fd_events) ssh_event_remove_fd(event, c.fd);
    if (want) ssh_event_add_fd(event, c.fd, want, &on_bridge_fd, &c);
    c.fd_events = want;
  }
  // A consumer-side stall of a bridge ends when the descriptor took the bytes.
  if (c.held && !c.lagging()) c.shared->held_back = false;
}

// ---------------------------------------------------------------------------------------
// BridgeWriter

BridgeWriter::BridgeWriter(std::function<void()> wake_actor) : wake_actor_(std::move(wake_actor)) {
  thread_ = std::thread([this] { run(); });
}

BridgeWriter::~BridgeWriter() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
  for (auto& s : streams_) ::close(s->fd);
}

std::shared_ptr<BridgeWriter::Stream> BridgeWriter::open(int fd) {
  auto s = std::make_shared<Stream>();
  s->fd = fd;
  std::lock_guard lk(mu_);
  streams_.push_back(s);
  return s;
}

template <class F>
void BridgeWriter::tell(F&& change) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    // Only a writer asleep needs waking: one at work looks again before it sleeps.
    if (change() && sleeping_) {
      sleeping_ = false;
      wake = true;
    }
  }
  if (wake) cv_.notify_one();
}

namespace {
// One non-blocking send to the stream's descriptor: the bytes it took, or none when the
// descriptor is full (the stream is then blocked: the actor watches it for room) or broken
// (the stream has failed).
std::optional<std::size_t> send_some(BridgeWriter::Stream& s, const std::uint8_t* at, std::size_t n) {
  for (;;) {
    ssize_t w = ::send(s.fd, at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) return static_cast<std::size_t>(w);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) s.blocked = true;
    else s.failed = true;
    return std::nullopt;
  }
}
}  // namespace

void BridgeWriter::push(Stream& s, std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return;
  // With nothing queued before them the actor sends the bytes itself, as far as the
  // descriptor takes them; only the rest goes to the writer. A descriptor that keeps up
  // then costs no hand-over at all.
  std::size_t sent = 0;
  if (s.queued.load() == 0 && !s.blocked.load() && !s.failed.load()) {
    while (sent < bytes.size()) {
      auto w = send_some(s, bytes.data() + sent, bytes.size() - sent);
      if (!w || *w == 0) break;
      sent += *w;
    }
    if (s.failed || sent == bytes.size()) {
      bytes.clear();
      return;
    }
  }
  tell([&] {
    if (s.dropped) {
      bytes.clear();
      return false;
    }
    // Counted before the writer can see the bytes, so that it never takes off more than
    // was added.
    s.queued += bytes.size() - sent;
    if (s.chunks.empty()) s.off = sent;  // the front buffer's sent part (none behind a queue)
    s.chunks.push_back(std::move(bytes));
    bytes = std::move(s.spare);
    s.spare = {};
    return !s.blocked.load();  // a descriptor without room waits for the actor's word
  });
}

void BridgeWriter::finish(Stream& s) {
  tell([&] { return s.eof_wanted = true; });
}

void BridgeWriter::unblock(Stream& s) {
  tell([&] {
    s.blocked = false;
    return true;
  });
}

void BridgeWriter::drop(Stream& s) {
  tell([&] { return s.dropped = true; });
}

void BridgeWriter::run() {
  std::vector<std::shared_ptr<Stream>> ready;
  std::unique_lock lk(mu_);
  while (!stop_) {
    ready.clear();
    for (auto it = streams_.begin(); it != streams_.end();) {
      Stream& s = **it;
      if (s.dropped) {
        ::close(s.fd);
        it = streams_.erase(it);
        continue;
      }
      if (!s.blocked && !s.failed && (!s.chunks.empty() || (s.eof_wanted && !s.shut))) ready.push_back(*it);
      ++it;
    }
    if (ready.empty()) {
      sleeping_ = true;
      cv_.wait(lk);
      sleeping_ = false;
      continue;
    }
    lk.unlock();
    for (auto& s : ready) serve(*s);
    ready.clear();  // the streams are released outside the lock
    lk.lock();
  }
}

void BridgeWriter::serve(Stream& s) {
  for (;;) {
    const std::uint8_t* at = nullptr;
    std::size_t n = 0;
    {
      std::lock_guard lk(mu_);
      if (s.dropped || s.failed) return;
      if (s.chunks.empty()) {
        if (!s.eof_wanted || s.shut) return;
      } else {
        at = s.chunks.front().data() + s.off;
        n = s.chunks.front().size() - s.off;
      }
    }
    if (n == 0) {
      ::shutdown(s.fd, SHUT_WR);
      s.shut = true;
      wake_actor_();
      return;
    }
    // The actor only appends behind the front buffer and never frees it: it stays valid
    // without the lock.
    const auto w = send_some(s, at, n);
    if (!w) {
      wake_actor_();  // to watch a full descriptor for room, or to end a broken one
      return;
    }
    {
      std::lock_guard lk(mu_);
      s.off += *w;
      if (s.off == s.chunks.front().size()) {
        if (s.spare.capacity() == 0) {
          s.spare = std::move(s.chunks.front());
          s.spare.clear();
        }
        s.chunks.pop_front();
        s.off = 0;
      }
    }
    const std::size_t left = s.queued -= *w;
    if (left <= kBridgeBuffer / 2 && s.notify.exchange(false)) wake_actor_();
  }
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
        try {
          if (!impl->bridge_writer) impl->bridge_writer = std::make_unique<BridgeWriter>([impl] { impl->wake(); });
        } catch (const std::system_error& e) {
          ::close(fd);
          c->fail(AppError::other(e.what()));
          return;
        }
        st->out = impl->bridge_writer->open(fd);
        st->fd = fd;
        st->bridge_done = c;
        // Whatever the consumer has not read yet goes to the descriptor first, including
        // what this round has gathered but not handed on (a job before this one may have
        // made libssh read): nobody would read it once the descriptor is set.
        st->flush();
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
