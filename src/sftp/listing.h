// Remote directory listing for the file browser (`sftp_list`) and the assistant's
// directory tool: one folder read over the connection's shared session, replaced once
// when it turns out broken, each entry described with owner and group names learnt once
// per connection from a small script run on the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_error.h"
#include "lib/json_reader.h"
#include "sftp/session.h"

namespace hv {

struct RemoteEntry {
  std::string name;
  std::string path;
  std::string kind;  // "directory", "file", "symlink" or "other"
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  std::string owner;
  std::string group;
  std::string permissions;  // mode & 0xFFF in four octal digits
};

OrderedJson to_json(const RemoteEntry& e);

// The command line that prints the user database, "---" and the group database.
constexpr std::string_view kOwnerNamesScript =
    "getent passwd 2>/dev/null || cat /etc/passwd 2>/dev/null; echo '---'; "
    "getent group 2>/dev/null || cat /etc/group 2>/dev/null";

// How long the first listing of a connection waits for that script.
inline constexpr std::chrono::seconds kOwnerNamesTimeout{5};

OwnerNames parse_owner_names(std::string_view text);

// The connection's names, built on first use. Never fails: a failed, timed-out or skipped
// script gives empty maps, which are kept so that it is not tried again.
Task<std::shared_ptr<OwnerNames>> load_owner_names(std::shared_ptr<SftpHost> host,
                                                        std::chrono::milliseconds limit = kOwnerNamesTimeout);

// Whether a name from the server can stand for a child of the folder it was listed in:
// not empty, not "." or "..", no "/". Only such names are ever joined into a path.
bool is_child_entry_name(std::string_view name);

// The entry for one name of a listing.
RemoteEntry make_remote_entry(std::string_view folder, const sftp::NameEntry& e, const OwnerNames& names);

// Reads `path` (passed to the server as it is) and describes its entries in the server's
// order; a broken session is replaced once and the folder read again.
Task<AppResult<std::vector<RemoteEntry>>> list_remote_dir(std::shared_ptr<SftpHost> host, std::string path);

}  // namespace hv
