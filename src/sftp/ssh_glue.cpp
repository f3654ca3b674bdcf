#include "sftp/ssh_glue.h"

#include <algorithm>
#include <chrono>

#include "ssh/exec.h"

namespace hv {

ChannelSftpTransport::~ChannelSftpTransport() = default;

namespace {
// How much may wait in the actor behind the write being sent. With nothing queued, the
// window the server opens stays unused while the client makes its next request; a few
// requests queued let the actor fill it at once.
constexpr std::size_t kQueuedWriteBytes = 2u << 20;
constexpr std::size_t kQueuedWrites = 32;
}  // namespace

Task<AppResult<void>> ChannelSftpTransport::write(std::vector<std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  queued_.push_back(Queued{size, channel_->write(std::move(bytes))});
  queued_bytes_ += size;
  while (queued_bytes_ > kQueuedWriteBytes || queued_.size() > kQueuedWrites) {
    auto oldest = std::move(queued_.front().done);
    queued_bytes_ -= queued_.front().size;
    queued_.pop_front();
    auto r = co_await std::move(oldest);
    if (!r) co_return r;
  }
  co_return AppResult<void>();
}

Task<AppResult<std::vector<std::uint8_t>>> ChannelSftpTransport::read_some() {
  for (;;) {
    auto ev = co_await channel_->next();
    switch (ev.kind) {
      case ChannelEvent::Kind::Stdout:
        if (ev.data.empty()) continue;
        co_return std::move(ev.data);
      case ChannelEvent::Kind::Stderr:
      case ChannelEvent::Kind::ExitStatus:
      case ChannelEvent::Kind::ExitSignal:
        continue;
      case ChannelEvent::Kind::Eof:
        co_return std::vector<std::uint8_t>();
      case ChannelEvent::Kind::Closed:
        if (ev.error) co_return unexpected(std::move(*ev.error));
        co_return std::vector<std::uint8_t>();
    }
  }
}

namespace {
constexpr std::uint32_t kSftpReceiveWindow = 16u << 20;

Task<void> close_channel(std::shared_ptr<ActorChannel> ch) { (void)co_await ch->close(); }
}  // namespace

void ChannelSftpTransport::close() {
  if (closed_.exchange(true)) return;
  // The reader waiting in next() gets Closed once the actor has closed the channel.
  asio::co_spawn(Runtime::global().executor(), close_channel(channel_), asio::detached);
}

Task<AppResult<std::unique_ptr<SftpTransport>>> open_sftp_channel(SessionActor& actor, Deadline deadline) {
  auto ch = co_await actor.open_session(deadline);
  if (!ch) co_return unexpected(std::move(ch).error());
  auto sub = co_await (*ch)->request_subsystem("sftp", deadline);
  if (!sub) {
    // A request that went out and was refused or never answered is the SFTP start-up
    // failing; a session that could not send it is the SSH side's failure.
    if (actor.is_closed()) co_return unexpected(std::move(sub).error());
    if (is_timeout(sub.error())) co_return unexpected(AppError::sftp("Timeout"));
    co_return unexpected(AppError::sftp("The server refused the SFTP subsystem: " + sub.error().message()));
  }
  // A transfer keeps up to 64 requests of 255 KiB in flight; a window as large lets the
  // server answer all of them without waiting for an adjustment over a long path.
  (*ch)->set_receive_window(kSftpReceiveWindow);
  co_return std::unique_ptr<SftpTransport>(new ChannelSftpTransport(std::move(*ch)));
}

namespace {
// Empties the connection's SFTP slot when nothing but the slot holds the session; the
// session then ends and closes its channel.
void give_up_idle_session(const std::weak_ptr<SshConnection>& weak) {
  auto conn = weak.lock();
  if (!conn) return;
  std::shared_ptr<SftpSession> idle;  // ends after the slot's lock is released
  auto slot = conn->sftp_session.try_write();
  if (!slot || !**slot || (*slot)->use_count() != 1) return;
  idle = std::move(**slot);
  slot.reset();
}
}  // namespace

Task<AppResult<std::unique_ptr<SftpTransport>>> ConnectionSftpHost::open_sftp_stream(std::chrono::milliseconds limit) {
  auto stream = co_await open_sftp_channel(*conn_->handle, deadline_in(limit));
  if (stream) {
    std::weak_ptr<SshConnection> weak = conn_;
    conn_->handle->set_channel_wanted([weak] {
      asio::post(Runtime::global().executor(), [weak] { give_up_idle_session(weak); });
    });
  }
  co_return stream;
}

Task<AppResult<std::string>> ConnectionSftpHost::exec_with_timeout(std::string command,
                                                                 std::chrono::milliseconds limit) {
  // The exec's deadline covers opening, request and output, and its end closes the
  // channel: a shorter limit of the caller's gives the channel up with it.
  auto secs = std::min(std::chrono::ceil<std::chrono::seconds>(limit), kExecTimeout);
  co_return co_await ::hv::exec_with_timeout(*conn_, std::move(command), secs);
}

}  // namespace hv
