// The storage back-ends behind the "s3" and "sftp" providers, called by the provider
// dispatch of download_remote_vault / upload_remote_vault (src/sync/operations.h).
//
// A download answers the stored blob, or none when the storage holds no vault. An upload
// stores `blob` as the one vault object; `first_upload` is true when the sync found the
// storage empty, so a back-end that can must refuse to replace an object that appeared
// since (the WebDAV back-end sends If-None-Match: * then).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/app_error.h"
#include "lib/runtime.h"
#include "sync_config/sync_records.h"

namespace hv {

Task<AppResult<std::optional<std::vector<std::uint8_t>>>> s3_download_vault(const SyncConfig& config);
Task<AppResult<void>> s3_upload_vault(const SyncConfig& config, std::vector<std::uint8_t> blob, bool first_upload);
Task<AppResult<std::optional<std::vector<std::uint8_t>>>> sftp_download_vault(const SyncConfig& config);
Task<AppResult<void>> sftp_upload_vault(const SyncConfig& config, std::vector<std::uint8_t> blob, bool first_upload);

}  // namespace hv
