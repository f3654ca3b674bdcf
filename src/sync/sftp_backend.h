// The "sftp" storage back-end: every download and upload opens an SSH connection of its own
// (never one of the user's sessions: not in SshState, no events), starts an SFTP session on
// it, moves the one file and lets the connection go.
//
// An upload never leaves the stored blob half written: the new bytes go to a temporary
// sibling that is then renamed over the blob (posix-rename where offered; else the old blob
// is renamed aside first and removed only once the new one is in place). A first upload
// uses a plain RENAME, which never replaces a blob that appeared meanwhile.
//
// A cut between those two renames leaves the blob only under its aside name: a download
// that finds no blob reads the newest aside instead, and the next upload, finding no blob,
// removes the asides once its own blob is in place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lib/app_error.h"
#include "lib/runtime.h"
#include "sftp/client.h"
#include "ssh/connect_params.h"
#include "ssh/session_actor.h"
#include "sync/provider_backends.h"
#include "sync_config/sync_records.h"

namespace hv {

// The longest download kept in memory: a vault is kilobytes to a few MiB.
constexpr std::uint64_t kSyncMaxDownload = 256ull << 20;

// The connection request built from the sync settings.
ConnectParams sftp_sync_connect_params(const SyncConfig& config);

// One transfer's SFTP session and the connection under it. Dropping it ends the session,
// then the connection and its actor thread.
class SftpSyncConnection {
 public:
  SftpSyncConnection(std::shared_ptr<SessionActor> actor, std::shared_ptr<SftpSession> session)
      : actor_(std::move(actor)), session_(std::move(session)) {}
  SftpSyncConnection(SftpSyncConnection&& o) noexcept = default;
  SftpSyncConnection& operator=(SftpSyncConnection&&) = delete;
  SftpSyncConnection(const SftpSyncConnection&) = delete;
  ~SftpSyncConnection();
  SftpSession& session() const { return *session_; }

 private:
  std::shared_ptr<SessionActor> actor_;
  std::shared_ptr<SftpSession> session_;
};

Task<AppResult<SftpSyncConnection>> sftp_sync_open(const SyncConfig& config);

}  // namespace hv
