// The WebDAV/HTTP storage back-end ("webdav" and "custom"): the blob at the endpoint's URL
// followed by "/halvaran-vault.enc", read with GET and written with PUT; a PUT answered 409
// (no such folder) creates the folder with MKCOL and is sent once more. Every request of an
// operation goes over one HTTP client, under HTTP Basic authentication when a user name is
// configured, and runs on the blocking pool.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/app_error.h"
#include "lib/runtime.h"
#include "sync/http_client.h"
#include "sync/storage_backend.h"
#include "sync_config/sync_records.h"

namespace hv {

// `endpoint` unchanged but for every trailing "/", then "/" and the object name.
std::string webdav_vault_url(const SyncConfig& config);

Task<BlobDownload> webdav_download_vault(const SyncConfig& config);
// `first_upload`: the caller found the storage empty, so a blob that has appeared since is
// not replaced (If-None-Match: *); that case fails with kStorageHoldsVault.
Task<AppResult<void>> webdav_upload_vault(const SyncConfig& config, std::vector<std::uint8_t> blob, bool first_upload);

// One PUT of `blob` to `url` on `client` with the configuration's credentials, answered
// whatever its status. Blocks: call it on the blocking pool.
AppResult<HttpResponse> webdav_put(SyncHttpClient& client, const std::string& url, const SyncConfig& config,
                                   std::span<const std::uint8_t> blob, bool if_none_match);

extern const StorageBackend kWebdavBackend;

}  // namespace hv
