/*
 * Turns a configuration's provider name into a back-end and awaits that back-end's download or
 * upload. A name outside the table ends in an error before any back-end is called.
 */
#include "sync/operations.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "sync/s3_backend.h"
#include "sync/sftp_backend.h"
#include "sync/webdav_backend.h"

namespace hv {

namespace {

// The providers served, compared byte for byte: no other spelling picks a back-end.
constexpr std::array<std::pair<std::string_view, const StorageBackend*>, 4> kBackends{{
    {"s3", &kS3Backend},
    {"sftp", &kSftpBackend},
    {"webdav", &kWebdavBackend},
    {"custom", &kWebdavBackend},
}};

// Null when no entry matches ("S3" does not match "s3"), so callers test the result before using
// it.
const StorageBackend* backend_for(const SyncConfig& config) {
  for (const auto& [provider, backend] : kBackends)
    if (provider == config.provider) return backend;
  return nullptr;
}

AppError unknown_provider(const SyncConfig& config) {
  return AppError::other(fmt::format("Unknown sync provider: {}", config.provider));
}

}  // namespace

// The coroutine holds `config` by reference across its suspension: the caller keeps it alive until
// the task finishes.
Task<AppResult<std::optional<std::vector<std::uint8_t>>>> download_remote_vault(const SyncConfig& config) {
  const StorageBackend* backend = backend_for(config);
  if (!backend) co_return unexpected(unknown_provider(config));
  co_return co_await backend->download(config);
}

Task<AppResult<void>> upload_remote_vault(const SyncConfig& config, std::vector<std::uint8_t> blob,
                                          bool first_upload) {
  const StorageBackend* backend = backend_for(config);
  if (!backend) co_return unexpected(unknown_provider(config));
  // The flag is spent here: `first_upload` selects the entry that will not replace an existing
  // blob.
  auto upload = first_upload ? backend->first_upload : backend->upload;
  co_return co_await upload(config, std::move(blob));
}

}  // namespace hv
