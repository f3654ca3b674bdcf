#include "sftp/staging_folders.h"

#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/encoding.h"
#include "lib/fs_util.h"

namespace hv {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kDragPrefix = "halvaran-drag-";
}

fs::path drag_folder(const fs::path& temp_dir) {
  return temp_dir / (std::string(kDragPrefix) + std::to_string(::getpid()));
}

fs::path edit_folder(const fs::path& temp_dir) {
  return temp_dir / ("halvaran-edit-" + std::to_string(::getpid()));
}

void reset_drag_folders(const fs::path& temp_dir) {
  const fs::path own = drag_folder(temp_dir);
  recreate_dir(own);

  std::error_code ec;
  fs::directory_iterator it(temp_dir, ec), end;
  if (ec) return;
  const auto now = std::chrono::system_clock::now();
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = utf8_lossy(it->path().filename().string());
    if (name.size() < kDragPrefix.size() || name.compare(0, kDragPrefix.size(), kDragPrefix) != 0) continue;
    if (it->path() == own) continue;
    // The age comes from the entry itself, not from what a link points to.
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;  // age unknown: leave it
    auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (now - mtime > std::chrono::seconds(86400)) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
}

void reset_edit_folder(const fs::path& temp_dir) { recreate_dir(edit_folder(temp_dir)); }

}  // namespace hv
