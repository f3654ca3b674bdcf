/*
 * Writes new content to a remote file, preferably through a temporary beside it that is renamed
 * over the old file, otherwise straight into the file itself. The overloads of replace_remote_file
 * all end in the one taking a session reference, which picks the route. The temporary route may
 * give up only before it has read from the source, because the source cannot be rewound; after
 * that a failure is final. Both routes write through write_all_and_flush and build their answer in
 * describe_written.
 */
#include "sftp/replace.h"

#include <cstring>

#include <fmt/format.h>

#include "lib/encoding.h"

namespace hv {

// The name keeps the folder of `path`, so the later rename stays within one directory. A path
// without "/" gives a bare name, relative like the path itself. Eight random bytes make a clash
// with an existing name unlikely.
std::string temporary_sibling(std::string_view path) {
  std::uint8_t rnd[8];
  random_bytes(rnd);
  auto slash = path.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return fmt::format("{}.halvaran-{}.tmp", folder, to_hex(rnd));
}

Task<AppResult<std::uint64_t>> write_all_and_flush(SftpSession& s, const std::string& handle,
                                                   SftpSession::AsyncWriteSource& source) {
  // Remembers a failure of the source itself, so it is returned unchanged, while a failure of the
  // write goes through as_io.
  std::optional<AppError> source_error;
  SftpSession::AsyncWriteSource watched = [&](std::span<std::uint8_t> buf) -> Task<AppResult<std::size_t>> {
    auto n = co_await source(buf);
    if (!n) source_error = n.error();
    co_return n;
  };
  auto wrote = co_await s.write_pipelined_async(handle, 0, watched);
  if (!wrote) co_return unexpected(source_error ? *source_error : as_io(wrote.error()));
  // A server without the extension is not an error; the flush is then left out. Where it is
  // offered, a failed flush fails the whole write.
  if (s.has_extension(sftp::kFsyncExtension)) {
    auto synced = co_await s.fsync(handle);
    if (!synced) co_return unexpected(as_io(synced.error()));
  }
  co_return *wrote;
}

namespace {

// The answer's attributes once the bytes are in place: the FSTAT taken before the close,
// else a STAT of the path, else what is known without the server.
Task<WrittenRemoteFile> describe_written(SftpSession& s, const std::string& path, AppResult<sftp::Attrs> fstat,
                                         std::uint64_t bytes, bool in_place, const std::optional<sftp::Attrs>& current) {
  WrittenRemoteFile out;
  out.bytes = bytes;
  out.in_place = in_place;
  if (fstat) {
    out.attrs = std::move(*fstat);
    co_return out;
  }
  auto stat = co_await s.stat(path);
  if (stat) {
    out.attrs = std::move(*stat);
  } else {
    // Both routes start at offset 0 of an empty file, so the byte count is also its size.
    out.attrs.size = bytes;
    if (current) out.attrs.permissions = current->permissions;
  }
  co_return out;
}

Task<AppResult<WrittenRemoteFile>> write_directly(SftpSession& s, const std::string& path,
                                                  const std::optional<sftp::Attrs>& current,
                                                  SftpSession::AsyncWriteSource& source) {
  // Opening truncates, so the old content is gone from here on and a later failure leaves the file
  // partly written.
  auto handle = co_await s.open(path, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate);
  if (!handle) co_return unexpected(std::move(handle).error());
  auto wrote = co_await write_all_and_flush(s, *handle, source);
  if (!wrote) {
    (void)co_await s.close(*handle);
    co_return unexpected(std::move(wrote).error());
  }
  // Writing clears the set-user-id and set-group-id bits of a file; its old mode comes back.
  if (current && current->permissions) {
    // Only the permissions are set, which leaves the other attributes alone. The result is
    // ignored: a refused mode does not fail a write whose bytes have arrived.
    sftp::Attrs mode;
    mode.permissions = *current->permissions;
    (void)co_await s.fsetstat(*handle, mode);
  }
  // Read after the mode is restored, so the answer shows the final mode, and before the close ends
  // the handle.
  auto attrs = co_await s.fstat(*handle);
  auto closed = co_await s.close(*handle);
  // A server may report a failed write only at the close, so this counts as a failed save.
  if (!closed) co_return unexpected(as_io(closed.error()));
  co_return co_await describe_written(s, path, std::move(attrs), *wrote, bool(current), current);
}

// Whether a temporary can stand in for the file: it must be a plain file whose owner and
// mode are known, on a server that can rename over it.
Task<bool> can_replace(SftpSession& s, const std::string& path, const sftp::Attrs& current) {
  // The temporary starts out owned by the login user, so without the old owner, group and mode it
  // could not be made to match.
  if (!current.permissions || !current.uid || !current.gid) co_return false;
  if (!s.has_extension(sftp::kPosixRenameExtension)) co_return false;
  // LSTAT looks at the path itself: renaming over a symbolic link would replace the link and leave
  // its target unchanged. A failed LSTAT also answers false, which leads to the direct write.
  auto link = co_await s.lstat(path);
  co_return link && link->permissions && sftp::type_bits(*link) != sftp::kTypeLink;
}

// The replacement proper. Answers none when it gave up before the first byte, so that the
// caller writes in place.
Task<AppResult<std::optional<WrittenRemoteFile>>> write_through_temporary(SftpSession& s, const std::string& path,
                                                                          const sftp::Attrs& current,
                                                                          SftpSession::AsyncWriteSource& source) {
  using Result = AppResult<std::optional<WrittenRemoteFile>>;
  const std::string tmp = temporary_sibling(path);
  sftp::Attrs owner_only;
  // Others cannot read the new content until the file's own mode is applied below.
  owner_only.permissions = 0600;
  // Exclusive creation fails if the name exists, so no other file is overwritten. A failure here,
  // as in a folder that allows no new files, answers none.
  auto handle = co_await s.open(tmp, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive, owner_only);
  if (!handle) co_return Result(std::nullopt);
  // The results of the cleanup are ignored so that the caller gets the error that caused it.
  auto abandon = [&](AppError e) -> Task<Result> {
    (void)co_await s.close(*handle);
    (void)co_await s.remove(tmp);
    co_return Result(unexpected(std::move(e)));
  };
  // Owner and group before the mode: a change of owner clears the set-id bits.
  sftp::Attrs owner;
  owner.uid = current.uid;
  owner.gid = current.gid;
  // Servers commonly refuse this when the file belongs to another user. Nothing has been read from
  // the source yet, so giving up is still possible.
  auto owned = co_await s.fsetstat(*handle, owner);
  if (!owned) {
    (void)co_await s.close(*handle);
    (void)co_await s.remove(tmp);
    co_return Result(std::nullopt);
  }
  // From here the source is being used up, so failures are returned as errors instead of none.
  auto wrote = co_await write_all_and_flush(s, *handle, source);
  if (!wrote) co_return co_await abandon(std::move(wrote).error());
  sftp::Attrs mode;
  // Drops the file-type bits and keeps the set-id and sticky bits: 0104755 becomes 04755.
  mode.permissions = *current.permissions & 07777;
  if (auto moded = co_await s.fsetstat(*handle, mode); !moded) co_return co_await abandon(std::move(moded).error());
  auto attrs = co_await s.fstat(*handle);
  if (auto closed = co_await s.close(*handle); !closed) {
    (void)co_await s.remove(tmp);
    co_return Result(unexpected(as_io(closed.error())));
  }
  // Until this rename the old file is untouched, and the extension replaces the target in one
  // step.
  if (auto renamed = co_await s.posix_rename(tmp, path); !renamed) {
    (void)co_await s.remove(tmp);
    co_return Result(unexpected(std::move(renamed).error()));
  }
  auto written = co_await describe_written(s, path, std::move(attrs), *wrote, false, current);
  co_return Result(std::move(written));
}

}  // namespace

AppResult<void> require_regular_remote_file(std::string_view path, const sftp::Attrs& attrs) {
  if (!attrs.permissions) return {};
  auto type = sftp::type_bits(attrs);
  // A missing mode or type bits of 0 mean the type is unknown, which is accepted. A mode of
  // 0100644 passes, while a folder's 040755 is refused.
  if (type == 0 || type == sftp::kTypeRegular) return {};
  return unexpected(AppError::other(
      fmt::format("\u201C{}\u201D is not a regular file \u2014 only regular files can be loaded or saved.", path)));
}

Task<AppResult<WrittenRemoteFile>> replace_remote_file(std::shared_ptr<SftpSession> session, std::string path,
                                                       std::optional<sftp::Attrs> current,
                                                       SftpSession::WriteSource source) {
  // Captures `source` by reference, which holds because this coroutine's frame keeps it until the
  // awaited call ends.
  SftpSession::AsyncWriteSource awaiting = [&source](std::span<std::uint8_t> buf) -> Task<AppResult<std::size_t>> {
    co_return source(buf);
  };
  co_return co_await replace_remote_file(std::move(session), std::move(path), std::move(current), std::move(awaiting));
}

Task<AppResult<WrittenRemoteFile>> replace_remote_file(std::shared_ptr<SftpSession> session, std::string path,
                                                       std::optional<sftp::Attrs> current,
                                                       SftpSession::AsyncWriteSource source) {
  // The shared pointer stays in this frame and keeps the session alive while the inner overload
  // works with a plain reference.
  co_return co_await replace_remote_file(*session, std::move(path), std::move(current), std::move(source));
}

Task<AppResult<WrittenRemoteFile>> replace_remote_file(SftpSession& session, std::string path,
                                                       std::optional<sftp::Attrs> current,
                                                       SftpSession::AsyncWriteSource source) {
  if (current) {
    if (auto regular = require_regular_remote_file(path, *current); !regular)
      co_return unexpected(std::move(regular).error());
    if (co_await can_replace(session, path, *current)) {
      auto replaced = co_await write_through_temporary(session, path, *current, source);
      if (!replaced) co_return unexpected(std::move(replaced).error());
      // None means the temporary route stopped before reading the source, so the direct write
      // below still gets all of it.
      if (*replaced) co_return std::move(**replaced);
    }
  }
  co_return co_await write_directly(session, path, current, source);
}

Task<AppResult<WrittenRemoteFile>> replace_remote_file(std::shared_ptr<SftpSession> session, std::string path,
                                                       std::optional<sftp::Attrs> current,
                                                       std::span<const std::uint8_t> data) {
  // The position lives in this frame, and the span does not own its bytes: the caller must keep
  // them until the task is done.
  std::size_t pos = 0;
  SftpSession::WriteSource source = [data, &pos](std::span<std::uint8_t> buf) -> AppResult<std::size_t> {
    // Ten bytes read through a buffer of four come out as 4, 4 and 2, then 0.
    std::size_t n = std::min(buf.size(), data.size() - pos);
    // An empty text's span may have no data pointer at all, which memcpy may not be given.
    if (n > 0) std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    return n;
  };
  co_return co_await replace_remote_file(std::move(session), std::move(path), std::move(current), std::move(source));
}

}  // namespace hv
