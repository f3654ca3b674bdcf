// Moving the sealed vault between the device and the configured storage: the provider
// dispatch and the WebDAV/HTTP back-end ("webdav" and "custom"). Every request builds its
// own client and runs on the blocking pool; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/app_error.h"
#include "lib/runtime.h"
#include "sync/backend_support.h"
#include "sync_config/sync_records.h"

namespace hv {

// The stored blob, or none when the storage holds no vault.
Task<AppResult<std::optional<std::vector<std::uint8_t>>>> download_remote_vault(const SyncConfig& config);
// Stores `blob` as the vault object. `first_upload`: the caller found the storage empty, so
// a blob that has appeared since is not replaced (WebDAV sends If-None-Match: *); that case
// fails with kStorageHoldsVault.
Task<AppResult<void>> upload_remote_vault(const SyncConfig& config, std::vector<std::uint8_t> blob,
                                          bool first_upload = false);
// One PUT of `blob` to `url` with the configuration's credentials, answered whatever its
// status. Blocks: call it on the blocking pool.
AppResult<HttpResponse> webdav_put(const std::string& url, const SyncConfig& config,
                                   std::span<const std::uint8_t> blob, bool if_none_match);


}  // namespace hv
