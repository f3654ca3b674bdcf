// What every storage back-end offers the sync operations: the same three operations on the
// one blob it keeps. operations.cpp picks the back-end from the provider by one table; the
// back-ends (webdav_backend.h, s3_backend.h, sftp_backend.h) each fill one of these.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/app_error.h"
#include "lib/runtime.h"
#include "sync_config/sync_records.h"

namespace hv {

// The one blob every back-end keeps, the same for every user.
constexpr std::string_view kVaultObjectName = "halvaran-vault.enc";

// The answer of a first upload that found a blob after all (a 412 to If-None-Match, or a
// non-replacing rename that met a file): the caller syncs again rather than overwrite it.
constexpr std::string_view kStorageHoldsVault = "The sync storage holds a vault after all: sync again.";

using BlobDownload = AppResult<std::optional<std::vector<std::uint8_t>>>;

struct StorageBackend {
  // The stored blob, or none when the storage holds no vault.
  Task<BlobDownload> (*download)(const SyncConfig& config);
  // Stores `blob` in place of whatever the storage holds.
  Task<AppResult<void>> (*upload)(const SyncConfig& config, std::vector<std::uint8_t> blob);
  // Stores `blob` where a download found no vault. A blob that has appeared since is not
  // replaced: that fails with kStorageHoldsVault.
  Task<AppResult<void>> (*first_upload)(const SyncConfig& config, std::vector<std::uint8_t> blob);
};

}  // namespace hv
