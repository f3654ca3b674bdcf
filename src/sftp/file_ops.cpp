#include "sftp/file_ops.h"

namespace hv {

std::string home_relative_path(std::string_view path) {
  if (path.empty() || path == "~") return ".";
  if (path.starts_with("~/")) return std::string(path.substr(2));
  return std::string(path);
}

Task<AppResult<std::string>> resolve_remote_path(SftpSession& session, std::string path) {
  auto sent = home_relative_path(path);
  co_return co_await session.realpath(std::move(sent));
}

std::uint32_t permissions_for_mode(std::optional<std::uint32_t> reported, std::uint32_t mode) {
  return (reported.value_or(0) & ~std::uint32_t(0xFFF)) | (mode & 0xFFF);
}

Task<AppResult<void>> change_remote_mode(SftpSession& session, std::string path, std::uint32_t mode) {
  auto current = co_await session.stat(path);
  if (!current) co_return unexpected(std::move(current).error());
  // Only the permissions go back: a size would truncate or extend a file that may have
  // changed since the STAT, and times would undo a write made in between.
  sftp::Attrs change;
  change.permissions = permissions_for_mode(current->permissions, mode);
  co_return co_await session.setstat(std::move(path), std::move(change));
}

}  // namespace hv
