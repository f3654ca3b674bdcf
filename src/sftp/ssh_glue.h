// The SFTP side's view of a live SSH connection: the connection record's two slots, its
// shell flag, the "sftp" subsystem on a session channel of its actor as the session's byte
// stream, and its one-off exec for the owner-name script.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "sftp/session.h"
#include "ssh/ssh_state.h"

namespace hv {

// The session's stream on one actor channel. Standard error and exit reports of the
// channel are not part of the stream; EOF or the channel's end end it.
class ChannelSftpTransport : public SftpTransport {
 public:
  explicit ChannelSftpTransport(std::shared_ptr<ActorChannel> channel) : channel_(std::move(channel)) {}
  ~ChannelSftpTransport() override;
  Task<AppResult<void>> write(std::vector<std::uint8_t> bytes) override;
  Task<AppResult<std::vector<std::uint8_t>>> read_some() override;
  void expect_bytes(std::size_t bytes) override { channel_->wake_at_bytes(bytes); }
  void close() override;

 private:
  std::shared_ptr<ActorChannel> channel_;
  std::atomic<bool> closed_{false};
  // Writes handed to the actor that libssh may not have taken yet, oldest first.
  struct Queued {
    std::size_t size;
    Task<AppResult<void>> done;
  };
  std::deque<Queued> queued_;
  std::size_t queued_bytes_ = 0;
};

// A session channel with the "sftp" subsystem, as a stream for SftpSession::start. A
// channel that does not open in time is `Ssh` "Operation timed out"; a subsystem request
// refused or not answered in time is `Sftp`.
Task<AppResult<std::unique_ptr<SftpTransport>>> open_sftp_channel(SessionActor& actor, Deadline deadline);

class ConnectionSftpHost : public SftpHost {
 public:
  explicit ConnectionSftpHost(std::shared_ptr<SshConnection> conn) : conn_(std::move(conn)) {}
  SftpSessionSlot& sftp_slot() override { return conn_->sftp_session; }
  OwnerNamesSlot& owner_names_slot() override { return conn_->owner_names; }
  bool has_shell() const override { return conn_->has_shell; }
  // Also lets the connection's SFTP session give its channel up while it sits idle and the
  // server refuses another session for want of room (the next operation opens a new one).
  Task<AppResult<std::unique_ptr<SftpTransport>>> open_sftp_stream(std::chrono::milliseconds limit) override;
  Task<AppResult<std::string>> exec_with_timeout(std::string command, std::chrono::milliseconds limit) override;

 private:
  std::shared_ptr<SshConnection> conn_;
};

inline std::shared_ptr<SftpHost> sftp_host(std::shared_ptr<SshConnection> conn) {
  return std::make_shared<ConnectionSftpHost>(std::move(conn));
}

// The connection-record forms of the session services.
inline Task<AppResult<std::shared_ptr<SftpSession>>> open_sftp_session(std::shared_ptr<SshConnection> conn) {
  auto host = sftp_host(std::move(conn));
  co_return co_await open_sftp_session(*host);
}
inline Task<void> reset_sftp_session(std::shared_ptr<SshConnection> conn) {
  auto host = sftp_host(std::move(conn));
  co_await reset_sftp_session(*host);
}

}  // namespace hv
