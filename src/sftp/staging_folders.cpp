/*
 * Names, empties and re-creates this process's two staging folders, and sweeps away old drag
 * folders left by other processes. The process id in each name keeps running processes apart, and
 * the common prefix lets the sweep recognise drag folders whatever their id. Edit folders are not
 * swept.
 */
#include "sftp/staging_folders.h"

#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/encoding.h"
#include "lib/fs_util.h"
#include "lib/private_temp.h"

namespace hv {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kDragPrefix = "halvaran-drag-";
// The limit itself is still kept: a folder aged exactly 86,400 s stays, one of 86,401 s goes.
constexpr std::chrono::seconds kDragFolderAge{86400};
}  // namespace

fs::path drag_folder(const fs::path& temp_dir) {
  return private_temp_path(temp_dir) / (std::string(kDragPrefix) + std::to_string(::getpid()));
}

fs::path edit_folder(const fs::path& temp_dir) {
  return private_temp_path(temp_dir) / ("halvaran-edit-" + std::to_string(::getpid()));
}

void reset_drag_folders(const fs::path& temp_dir) { reset_drag_folders(temp_dir, std::chrono::system_clock::now()); }

void reset_drag_folders(const fs::path& temp_dir, std::chrono::system_clock::time_point now) {
  auto home = private_temp_dir(temp_dir);
  if (!home) return;
  const fs::path own = drag_folder(temp_dir);
  recreate_dir(own);

  std::error_code ec;
  fs::directory_iterator it(*home, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // The converted name serves only the prefix test; removal uses the entry's own path.
    std::string name = utf8_lossy(it->path().filename().string());
    if (!name.starts_with(kDragPrefix)) continue;
    if (it->path() == own) continue;
    // The entry itself, not what a link points to: only a real folder is ever removed.
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A time in the future gives a negative age and keeps the folder.
    if (now - mtime > kDragFolderAge) {
      // Kept apart from `ec`, which the loop tests, so a folder that cannot be removed does not
      // end the sweep.
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
}

void reset_edit_folder(const fs::path& temp_dir) {
  // edit_folder only computes a path, so the private folder has to be obtained first.
  if (!private_temp_dir(temp_dir)) return;
  recreate_dir(edit_folder(temp_dir));
}

}  // namespace hv
