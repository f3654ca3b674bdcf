#include "wg/import_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>

#include "lib/encoding.h"
#include "lib/fs_util.h"
#include "lib/secure_buffer.h"
#include "wg/conf_parser.h"

namespace hv {

namespace {

AppError cannot_read(const std::string& path, std::string_view why) {
  return AppError::other(fmt::format("Cannot read {}: {}", path, why));
}

AppError too_large(const std::string& path, std::uint64_t size) {
  return AppError::other(
      fmt::format("{} is {} bytes. A WireGuard configuration is a few hundred; this is not one.", path, size));
}

// Step one: the file must be a regular file (a FIFO or a device is refused before it is
// opened); the size is the one the open descriptor reports.
AppResult<OpenedFile> open_conf_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unexpected(cannot_read(path, AppError::io_errno(errno).message()));
  if (!S_ISREG(st.st_mode)) return unexpected(cannot_read(path, "not a regular file"));
  auto file = open_regular_file(path, O_RDONLY);
  if (!file) {
    // Replaced by something else since the check above.
    if (file.error().message() == not_regular_file(path).message() ||
        file.error().message() == AppError::io_errno(EISDIR).message())
      return unexpected(cannot_read(path, "not a regular file"));
    return unexpected(cannot_read(path, file.error().message()));
  }
  if (file->size > kWgConfFileLimit) return unexpected(too_large(path, file->size));
  return file;
}

// Step two: at most one byte past the limit, which must be UTF-8 as it stands.
AppResult<std::string> read_conf_text(const std::string& path, const OpenedFile& file) {
  auto bytes = read_at_most(file, kWgConfFileLimit);
  if (!bytes) return unexpected(cannot_read(path, bytes.error().message()));
  if (bytes->size() > kWgConfFileLimit) {
    wipe(*bytes);
    return unexpected(too_large(path, std::max<std::uint64_t>(file.size, bytes->size())));
  }
  if (!utf8_valid(*bytes)) {
    wipe(*bytes);
    return unexpected(cannot_read(path, "stream did not contain valid UTF-8"));
  }
  return bytes;
}

}  // namespace

Task<AppResult<WgConfig>> import_wg_file(std::string path) {
  auto open_step = [path] { return open_conf_file(path); };
  auto opened = co_await try_run_blocking(std::move(open_step));
  if (!opened) co_return unexpected(cannot_read(path, "background task failed"));
  if (!*opened) co_return unexpected(std::move(*opened).error());
  auto file = std::make_shared<OpenedFile>(std::move(**opened));

  auto read_step = [path, file] { return read_conf_text(path, *file); };
  auto text = co_await try_run_blocking(std::move(read_step));
  if (!text) co_return unexpected(cannot_read(path, "background task failed"));
  if (!*text) co_return unexpected(std::move(*text).error());
  // The text holds the private key: wiped once it is parsed.
  WipeOnExit wipe_text(**text);
  co_return parse_wireguard_conf(**text);
}

}  // namespace hv
