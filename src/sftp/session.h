// The SFTP session of a connection: opened the first time an operation needs it, kept in
// the connection's slot and shared by every later operation of that connection. Also the
// broken-session test behind the one reopen of a listing, and the two remote path helpers.
//
// This side sees a connection through `SftpHost`: its two slots, whether it has a shell,
// how to open an "sftp" subsystem stream on it, and its one-off command execution. The
// SSH connection record provides one (see ssh_glue); tests provide one over a local
// sftp-server.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/app_error.h"
#include "lib/runtime.h"
#include "sftp/client.h"

namespace hv {

// The names behind numeric ids on one server; never changed once built and stored.
class OwnerNames {
 public:
  std::unordered_map<std::uint32_t, std::string> users;
  std::unordered_map<std::uint32_t, std::string> groups;
};

// The connection's session slot: only open_sftp_session fills it, only reset_sftp_session
// empties it, and it is locked only for that, never while the session is used.
using SftpSessionSlot = Locked<std::shared_ptr<SftpSession>>;
// The connection's cache of owner names: filled by the first listing, never emptied.
using OwnerNamesSlot = Locked<std::shared_ptr<OwnerNames>>;

class SftpHost {
 public:
  virtual ~SftpHost() = default;
  virtual SftpSessionSlot& sftp_slot() = 0;
  virtual OwnerNamesSlot& owner_names_slot() = 0;
  // False for a connection opened for file transfer only.
  virtual bool has_shell() const = 0;
  // A new session channel with the "sftp" subsystem requested, as a byte stream, within
  // `limit`. Failures are `AppError::ssh` (the channel) or `AppError::sftp` (a subsystem
  // the server refused or never answered).
  virtual Task<AppResult<std::unique_ptr<SftpTransport>>> open_sftp_stream(std::chrono::milliseconds limit) = 0;
  // The connection's one-off command: its standard output as text. Given up, channel and
  // all, once `limit` passes (never later than the exec's own 30 s).
  virtual Task<AppResult<std::string>> exec_with_timeout(std::string command, std::chrono::milliseconds limit) = 0;
};

// The shared session, opened and cached when the slot is empty. Callers arriving while an
// open is in progress wait for it and get the same session. Fails with `Ssh` (channel) or
// `Sftp` (start-up); a failed open leaves the slot empty. The stream and the start-up each
// get `options.startup_timeout`, so a silent server cannot keep the slot locked.
Task<AppResult<std::shared_ptr<SftpSession>>> open_sftp_session(SftpHost& host, SftpOptions options = {});
// Empties the slot; holders of the old session keep using it until they let it go.
Task<void> reset_sftp_session(SftpHost& host);

// Whether an error says the session behind it is unusable (the test is on the display
// text, so `NoConnection` counts as broken too).
bool is_broken_session_error(const AppError& e);

// The folder without its trailing "/", then "/" and the name. Nothing else is normalised.
std::string join_remote_path(std::string_view folder, std::string_view name);
// The text after the last "/" (the whole path without one; empty when it ends in "/").
std::string remote_file_name(std::string_view path);
// The text before the last "/" (empty without one).
std::string_view remote_parent(std::string_view path);

}  // namespace hv
