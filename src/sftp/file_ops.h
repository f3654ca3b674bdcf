// Remote file operations of the file browser: resolving a path against the login folder,
// creating a folder, renaming and changing permission bits. Each is one request on the
// connection's shared session (two for a mode change), with no retry and no reopening of
// the session after a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app_error.h"
#include "lib/runtime.h"
#include "sftp/client.h"

namespace hv {

// The path REALPATH is asked for: "" and "~" become ".", a leading "~/" is dropped so the
// server resolves the rest against the login folder. Everything else ("~ann" included)
// goes as it is; ".." and doubled slashes are the server's to resolve.
std::string home_relative_path(std::string_view path);

// The canonical absolute path, as the server spells it.
Task<AppResult<std::string>> resolve_remote_path(SftpSession& session, std::string path);

// The permission value a mode change sends: the file-type bits the server reported kept,
// the low twelve bits (permissions, set-id and sticky bits) taken from `mode`.
std::uint32_t permissions_for_mode(std::optional<std::uint32_t> reported, std::uint32_t mode);

// STAT (which follows a link to its target), then a SETSTAT carrying only the permission
// value. A failed STAT ends it before anything is changed.
Task<AppResult<void>> change_remote_mode(SftpSession& session, std::string path, std::uint32_t mode);

}  // namespace hv
