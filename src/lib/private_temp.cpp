#include "lib/private_temp.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace hv {

namespace fs = std::filesystem;

fs::path private_temp_path(const fs::path& temp_dir) {
  return temp_dir / fmt::format("halvaran-{}", ::geteuid());
}

AppResult<fs::path> private_temp_dir(const fs::path& temp_dir) {
  fs::path dir = private_temp_path(temp_dir);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(AppError::io_errno(errno));
  // Whether just made or found, the folder is judged by what is there now: a link or a
  // folder someone else made first is never used.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return unexpected(AppError::io_errno(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return unexpected(AppError::other(fmt::format(
        "The temporary folder {} is not a private folder of this user (a folder of its own, closed to "
        "others), so nothing is put there.",
        dir.string())));
  return dir;
}

}  // namespace hv
