/*
 * Load and save both resolve the path first, which also makes the folder, and leave the record's
 * form to sync_records. A load goes from status to capped read to parse; a save builds its whole
 * text before it touches the file. No state is kept between calls.
 */
#include "sync_config/settings_file.h"

#include <system_error>

#include "lib/fs_util.h"

namespace hv {

namespace fs = std::filesystem;

AppResult<fs::path> sync_config_path(AppHandle& app) {
  fs::path dir = app.app_data_dir();
  // An empty folder joined with the file name would give a path relative to the working directory.
  if (dir.empty()) return unexpected(AppError::other("App data directory not found: the window shell named no folder"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return unexpected(AppError::io(ec));
  return dir / kSyncSettingsFile;
}

std::optional<SyncConnection> parse_sync_settings(std::string_view bytes) {
  // The shared parser would skip a byte-order mark silently; the file is written without one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto doc = jr::parse(bytes, true);
  if (!doc) return std::nullopt;
  auto rec = read_sync_connection(*doc);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

AppResult<std::optional<SyncConnection>> load_sync_connection(AppHandle& app) {
  auto path = sync_config_path(app);
  if (!path) return unexpected(std::move(path).error());
  std::error_code ec;
  auto st = fs::status(*path, ec);
  if (ec || !fs::exists(st)) return std::optional<SyncConnection>{};
  auto bytes = read_regular_file(*path, kSyncSettingsMaxBytes);
  if (!bytes) return unexpected(std::move(bytes).error());
  if (bytes->size() > kSyncSettingsMaxBytes) return std::optional<SyncConnection>{};
  return parse_sync_settings(*bytes);
}

AppResult<void> save_sync_connection(AppHandle& app, const SyncConnection& c) {
  auto path = sync_config_path(app);
  if (!path) return unexpected(std::move(path).error());
  // The text is built first: a string that is not valid UTF-8 fails here and leaves the stored
  // file as it was.
  auto text = sync_connection_indented(c);
  if (!text) return unexpected(std::move(text).error());
  return atomic_replace(*path, *text);
}

}  // namespace hv
