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
// removes the asides once its own blob is in place. A cut while the temporary is written
// leaves the temporary: every upload removes those of ours that are more than a day old.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_error.h"
#include "lib/runtime.h"
#include "sftp/client.h"
#include "ssh/connect_params.h"
#include "ssh/session_actor.h"
#include "sync/storage_backend.h"
#include "sync_config/sync_records.h"

namespace hv {

// `remotePath` trimmed of white space and trailing slashes; "." (the folder the SFTP server
// starts in) when nothing is left.
std::string sftp_vault_dir(const SyncConfig& config);
std::string sftp_vault_path(const SyncConfig& config);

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

Task<BlobDownload> sftp_download_vault(const SyncConfig& config);
// `first_upload`: the caller found no blob, so one that has appeared since is not replaced;
// that case fails with kStorageHoldsVault.
Task<AppResult<void>> sftp_upload_vault(const SyncConfig& config, std::vector<std::uint8_t> blob, bool first_upload);

extern const StorageBackend kSftpBackend;

}  // namespace hv
