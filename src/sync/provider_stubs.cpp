// Stand-ins for the "s3" and "sftp" back-ends until they are built: each fails with a plain
// sentence before any connection.
#include <fmt/format.h>

#include "sync/provider_backends.h"

namespace hv {

namespace {
AppError not_built(std::string_view provider) {
  return AppError::other(fmt::format("The {} sync back-end is not built yet.", provider));
}
}  // namespace

Task<AppResult<std::optional<std::vector<std::uint8_t>>>> s3_download_vault(const SyncConfig&) {
  co_return unexpected(not_built("s3"));
}
Task<AppResult<void>> s3_upload_vault(const SyncConfig&, std::vector<std::uint8_t>, bool) {
  co_return unexpected(not_built("s3"));
}
Task<AppResult<std::optional<std::vector<std::uint8_t>>>> sftp_download_vault(const SyncConfig&) {
  co_return unexpected(not_built("sftp"));
}
Task<AppResult<void>> sftp_upload_vault(const SyncConfig&, std::vector<std::uint8_t>, bool) {
  co_return unexpected(not_built("sftp"));
}

}  // namespace hv
