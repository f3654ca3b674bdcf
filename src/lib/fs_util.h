// File helpers: atomic replacement of a file (temporary sibling, fsync, rename over the
// target, fsync of the folder), so that a failed write never destroys the previous version.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "lib/app_error.h"

namespace hv {

// Writes `data` to `target` atomically. The temporary sibling is named after the target
// with `tmp_suffix` appended to its file name and a random part, and is removed on failure.
// The new file gets `mode` (0600 by default: most files of this program hold private data).
AppResult<void> atomic_replace(const std::filesystem::path& target, std::span<const std::uint8_t> data,
                               unsigned mode = 0600);
inline AppResult<void> atomic_replace(const std::filesystem::path& target, std::string_view data,
                                      unsigned mode = 0600) {
  return atomic_replace(target, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), mode);
}

// The same through a temporary sibling of a fixed name (`tmp_name`, a file name in the
// target's folder), for files whose temporary name other tools expect; an existing file of
// that name is truncated. A symbolic link in its place is refused rather than followed.
AppResult<void> atomic_replace_named(const std::filesystem::path& target, std::string_view tmp_name,
                                     std::span<const std::uint8_t> data, unsigned mode = 0600);

// Reads a whole file, or everything left on an open descriptor.
AppResult<std::string> read_fd(int fd);
AppResult<std::string> read_file(const std::filesystem::path& path);

// Removes a path with everything below it and creates it again (parents included).
// Errors are ignored; returns whether the folder exists afterwards.
bool recreate_dir(const std::filesystem::path& dir);

}  // namespace hv
