// Batch upload and batch download: a local or remote scan into a work list, then the files
// copied several at a time in list order, each with many requests in flight, reported
// through a ProgressTracker and stopped at a file boundary by `sftp_cancel_transfer`. A file that fails is recorded and the batch goes
// on. Only regular files are ever opened, on either side; a download replaces its local
// file, and an upload a remote file that exists, only once the new copy is complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_error.h"
#include "lib/dispatch.h"
#include "lib/json_reader.h"
#include "lib/runtime.h"
#include "sftp/client.h"
#include "sftp/progress.h"

namespace hv {

struct DownloadItem {
  std::string remote_path;
  std::string local_path;
  std::optional<std::uint64_t> size;
};

struct DownloadTarget {
  std::optional<std::string> dir;
};

namespace jr {
template <>
struct Reader<DownloadItem> {
  static Expected<DownloadItem, std::string> read(const Json& v);
};
template <>
struct Reader<DownloadTarget> {
  static Expected<DownloadTarget, std::string> read(const Json& v);
};
}  // namespace jr

// The remote path of an uploaded entry: the name alone for "" or ".", the folder and the
// name when the folder ends in "/", else folder, "/", name. Nothing is normalised.
std::string upload_remote_path(std::string_view folder, std::string_view name);

// Uploads local files and folders into `remote_dir`; the number of files uploaded.
Task<AppResult<std::uint32_t>> upload_paths(std::string transfer_id, SftpSession& session, ProgressCallback callback,
                                            std::vector<std::string> local_paths, std::string remote_dir);

constexpr std::string_view kStepsOutText =
    "Refusing to download to a path that steps out of its folder (\"..\").";

AppResult<std::filesystem::path> download_destination(const DownloadItem& item, const DownloadTarget& target);

// The sum of the items' sizes; a STAT for each item without one (failures add 0).
Task<std::uint64_t> stat_remote(SftpSession& session, const std::vector<DownloadItem>& items);

// How a copy lands on the local disk. By default it keeps the permission bits of the file
// it replaces (else 0666 less the umask) and the time of writing.
struct LocalCopyOptions {
  std::optional<unsigned> mode;            // permission bits of the copy
  std::optional<std::uint64_t> modified;  // its modification time, Unix seconds
  // A folder the local path was built under: no folder level below it may be a symbolic
  // link (see ReplacingFile).
  std::optional<std::filesystem::path> below;
};

// The permission bits of a copy that must never be executable: 0666 less the umask.
unsigned plain_copy_mode();

// Copies one remote file over its local path through a temporary sibling.
Task<AppResult<void>> copy_remote_file(SftpSession& session, const DownloadItem& entry, ProgressTracker& tracker,
                                       LocalCopyOptions options = {});

// The refusal of a remote entry that is not a regular file (a FIFO or device would block
// the server's SFTP process, and with it the whole session).
AppError not_regular_remote(const std::string& path);

// Replaces the remote file at `remote_path` with a local file, through the safe replacement
// of sftp/replace.h (temporary sibling, rename, owner and mode kept). The local file is
// read in blocks on the blocking pool; the transfer id cancels it between pieces.
Task<AppResult<void>> replace_remote_from_local(std::shared_ptr<SftpSession> session, std::string transfer_id,
                                                std::filesystem::path local, std::string remote_path);

// Downloads every entry, several at once and started in order; the number downloaded, or
// the cancel that stopped it.
Task<AppResult<std::uint32_t>> download_file(SftpSession& session, const std::vector<DownloadItem>& work,
                                             ProgressTracker& tracker);

// Downloads the items into their destinations: folders are walked and recreated, a
// symbolic link found at any folder level below the chosen target (`dir`, or a folder
// item's own local path) is refused rather than followed.
Task<AppResult<std::uint32_t>> download_batch(std::string transfer_id, SftpSession& session, ProgressCallback callback,
                                              std::vector<DownloadItem> items, DownloadTarget target);

void register_transfer_commands(CommandRegistry& reg);

}  // namespace hv
