#include "sftp/ssh_glue.h"

#include "lib/encoding.h"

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

Task<AppResult<std::unique_ptr<SftpTransport>>> open_sftp_channel(SessionActor& actor) {
  auto ch = co_await actor.open_session();
  if (!ch) co_return unexpected(std::move(ch).error());
  auto sub = co_await (*ch)->request_subsystem("sftp");
  if (!sub) {
    // A request that went out and was refused is the SFTP start-up failing; a session
    // that could not send it is the SSH side's failure.
    if (actor.is_closed()) co_return unexpected(std::move(sub).error());
    co_return unexpected(AppError::sftp("The server refused the SFTP subsystem: " + sub.error().message()));
  }
  // A transfer keeps up to 64 requests of 255 KiB in flight; a window as large lets the
  // server answer all of them without waiting for an adjustment over a long path.
  (*ch)->set_receive_window(kSftpReceiveWindow);
  co_return std::unique_ptr<SftpTransport>(new ChannelSftpTransport(std::move(*ch)));
}

Task<AppResult<std::string>> run_connection_command(std::shared_ptr<SshConnection> conn, std::string command) {
  constexpr std::size_t kOutputCap = 4'194'304;
  auto deadline = deadline_in(std::chrono::seconds(30));
  auto ch = co_await conn->handle->open_session(deadline);
  if (!ch) co_return unexpected(std::move(ch).error());
  auto started = co_await (*ch)->request_exec(std::move(command), deadline);
  if (!started) co_return unexpected(std::move(started).error());
  std::vector<std::uint8_t> out;
  for (;;) {
    auto ev = co_await (*ch)->next(*deadline);
    if (!ev)
      co_return unexpected(AppError::other(
          "The server accepted the command but never answered, and it was given up on after 30s. Some servers "
          "offer file transfer only and ignore anything else asked of them."));
    if (ev->kind == ChannelEvent::Kind::Stdout) {
      out.insert(out.end(), ev->data.begin(), ev->data.end());
      if (out.size() > kOutputCap) co_return unexpected(AppError::other("The server sent more output than this command can hold."));
    } else if (ev->kind == ChannelEvent::Kind::Eof || ev->kind == ChannelEvent::Kind::Closed) {
      break;
    }
  }
  co_return utf8_lossy(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

}  // namespace hv
