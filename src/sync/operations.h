// Moving the sealed vault between the device and the configured storage: the back-end of
// the configuration's provider, picked from one table (storage_backend.h says what each
// offers). Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/app_error.h"
#include "lib/runtime.h"
#include "sync/storage_backend.h"
#include "sync_config/sync_records.h"

namespace hv {

// The stored blob, or none when the storage holds no vault.
Task<AppResult<std::optional<std::vector<std::uint8_t>>>> download_remote_vault(const SyncConfig& config);
// Stores `blob` as the vault object. `first_upload`: the caller found the storage empty, so
// a blob that has appeared since is not replaced; that case fails with kStorageHoldsVault.
Task<AppResult<void>> upload_remote_vault(const SyncConfig& config, std::vector<std::uint8_t> blob,
                                          bool first_upload = false);

}  // namespace hv
