#include "sftp/remote_delete.h"

#include <fmt/format.h>

#include "sftp/listing.h"

namespace hv {

OrderedJson to_json(const DeleteSummary& s) {
  return OrderedJson{{"files", s.files}, {"directories", s.directories}, {"bytes", s.bytes}, {"truncated", s.truncated}};
}

namespace {


bool is_walk_marker(const std::string& name) { return name == "." || name == ".."; }

// A listed name that would make a path outside its folder (empty, or holding "/").
AppError unusable_name(const std::string& folder, const std::string& name) {
  return AppError::other(fmt::format(
      "The server listed “{}” in “{}”, which cannot be the name of an entry there; nothing more was deleted.", name,
      folder));
}

}  // namespace

bool is_remote_folder(const sftp::Attrs& attrs) {
  return sftp::type_bits(attrs) == sftp::kTypeFolder;
}

bool is_remote_symlink(const sftp::Attrs& attrs) {
  return sftp::type_bits(attrs) == sftp::kTypeLink;
}

Task<AppResult<void>> delete_tree(SftpSession& session, std::string folder, unsigned depth) {
  if (depth > kTreeDepthLimit)
    co_return unexpected(AppError::other(
        fmt::format("Directory nested too deeply (more than {} levels): {}", kTreeDepthLimit, folder)));
  auto entries = co_await session.read_dir(folder);
  if (!entries) co_return unexpected(std::move(entries).error());
  for (const auto& e : *entries) {
    if (is_walk_marker(e.filename)) continue;
    if (!is_child_entry_name(e.filename)) co_return unexpected(unusable_name(folder, e.filename));
    auto child = join_remote_path(folder, e.filename);
    AppResult<void> done;
    if (is_remote_folder(e.attrs)) done = co_await delete_tree(session, child, depth + 1);
    else done = co_await session.remove(child);
    if (!done) co_return done;
  }
  co_return co_await session.rmdir(std::move(folder));
}

Task<void> summarize_tree(SftpSession& session, std::string folder, unsigned depth, DeleteSummary& summary) {
  // The count is checked only here, before a folder is listed: one large folder is
  // counted whole, and the next folder is the one refused.
  if (depth > kTreeDepthLimit || summary.files + summary.directories > kPreviewEntryLimit) {
    summary.truncated = true;
    co_return;
  }
  auto entries = co_await session.read_dir(folder);
  if (!entries) {
    summary.truncated = true;
    co_return;
  }
  for (const auto& e : *entries) {
    if (is_walk_marker(e.filename)) continue;
    if (!is_child_entry_name(e.filename)) {
      // The delete would stop here; what lies behind this name is not known.
      summary.truncated = true;
      continue;
    }
    if (is_remote_folder(e.attrs)) {
      ++summary.directories;
      auto child = join_remote_path(folder, e.filename);
      co_await summarize_tree(session, child, depth + 1, summary);
    } else {
      ++summary.files;
      summary.bytes += e.attrs.size.value_or(0);
    }
  }
}

Task<AppResult<void>> delete_remote_entry(SftpSession& session, std::string path, bool is_dir) {
  if (!is_dir) co_return co_await session.remove(std::move(path));
  // OPENDIR follows links: walking a link to a folder would empty the folder it points to
  // and then fail on the RMDIR of the link. A link is one REMOVE, whatever `is_dir` says.
  // When the LSTAT fails the caller's word stands, and the walk reports the failure.
  auto seen = co_await session.lstat(path);
  if (seen && is_remote_symlink(*seen)) co_return co_await session.remove(std::move(path));
  co_return co_await delete_tree(session, std::move(path), 0);
}

Task<DeleteSummary> preview_delete(SftpSession& session, std::vector<std::string> paths) {
  DeleteSummary summary;
  for (auto& path : paths) {
    // LSTAT, as the delete looks: a selected link is one file there, so it is one here.
    auto attrs = co_await session.lstat(path);
    if (!attrs) continue;
    if (is_remote_folder(*attrs)) {
      ++summary.directories;
      co_await summarize_tree(session, path, 0, summary);
    } else {
      ++summary.files;
      summary.bytes += attrs->size.value_or(0);
    }
  }
  co_return summary;
}

}  // namespace hv
