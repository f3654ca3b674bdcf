// The settings file "sync.json" in the application-data folder: one `SyncConnection` in the
// indented form, replaced atomically on every save. A file that does not hold a readable
// record counts as no settings at all.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "lib/app_error.h"
#include "lib/app_handle.h"
#include "sync_config/sync_records.h"

namespace hv {

constexpr std::string_view kSyncSettingsFile = "sync.json";
// Larger files are not settings this program wrote and read as absent.
inline constexpr std::uint64_t kSyncSettingsMaxBytes = 1 << 20;

// The path of the settings file; creates the application-data folder (with its parents)
// on every call.
AppResult<std::filesystem::path> sync_config_path(AppHandle& app);

// The record the file holds, or none when there is no file or it holds no readable record.
// A file that exists but cannot be read is an Io error.
AppResult<std::optional<SyncConnection>> load_sync_connection(AppHandle& app);
AppResult<void> save_sync_connection(AppHandle& app, const SyncConnection& c);

// The file's bytes as a record: one JSON value with white space around it, no byte-order
// mark, no repeated key, nothing after it.
std::optional<SyncConnection> parse_sync_settings(std::string_view bytes);

}  // namespace hv
