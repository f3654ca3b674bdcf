// Replacing the content of a remote file without destroying it on the way: the new bytes go
// to a temporary sibling in the same folder (a random name, created exclusively, owner-only
// while written), which takes the old file's owner, group and mode and is then renamed over
// the target with "posix-rename@openssh.com". A failure removes the temporary and leaves
// the target as it was.
//
// Only where a replacement could not keep the file what it was is the file written in
// place (opened with truncation, as a plain SFTP client would): the target is a symbolic
// link, the server has no posix-rename, its attributes lack the mode or owner, the
// temporary cannot be created (a folder the account may not write), or the temporary cannot
// be given the old owner and group (a file of another account). That choice is made before
// the first byte is written; once a byte has gone into the temporary there is no way back.
//
// Used by the editor's save, by the upload of an externally edited copy and by a batch
// upload over an existing file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/app_error.h"
#include "sftp/client.h"

namespace hv {

struct WrittenRemoteFile {
  // The written file's attributes: FSTAT on its handle just before the close, or STAT of
  // the path when the server would not answer that. When neither answered, only the size
  // (the bytes written) and the old mode are known.
  sftp::Attrs attrs;
  std::uint64_t bytes = 0;
  bool in_place = false;
};

// Writes `source` (see SftpSession::write_pipelined) to `path`. `current` is what STAT said
// of the path just before: none when there is no file there yet, which is then created
// directly with the server's default permissions. A target that is not a regular file is
// refused before anything is opened.
//
// Failures: the target cannot be opened (in place or new): Sftp; writing, flushing or
// closing fails: Io; the rename or setting the mode of the temporary fails: Sftp. An error
// from `source` itself is returned unchanged. Except for a write in place, a failure leaves
// the target untouched.
Task<AppResult<WrittenRemoteFile>> replace_remote_file(std::shared_ptr<SftpSession> session, std::string path,
                                                       std::optional<sftp::Attrs> current,
                                                       SftpSession::WriteSource source);
// The same with a source that may await (a local file read on the blocking pool).
Task<AppResult<WrittenRemoteFile>> replace_remote_file(std::shared_ptr<SftpSession> session, std::string path,
                                                       std::optional<sftp::Attrs> current,
                                                       SftpSession::AsyncWriteSource source);
// The same on a session the caller keeps alive until the task ends (a batch upload).
Task<AppResult<WrittenRemoteFile>> replace_remote_file(SftpSession& session, std::string path,
                                                       std::optional<sftp::Attrs> current,
                                                       SftpSession::AsyncWriteSource source);
// The same for bytes held in memory; `data` must stay alive until the task ends.
Task<AppResult<WrittenRemoteFile>> replace_remote_file(std::shared_ptr<SftpSession> session, std::string path,
                                                       std::optional<sftp::Attrs> current,
                                                       std::span<const std::uint8_t> data);

// The steps a replacement is made of, for other replacements of their own (the sync
// back-end's blob). A name in the target's folder that no one else picks: hidden, short
// whatever the target's name, random.
std::string temporary_sibling(std::string_view path);
// Writes the whole source into an open handle and flushes it where the server offers
// "fsync@openssh.com". Errors of the source come back as they are, the server's as Io.
Task<AppResult<std::uint64_t>> write_all_and_flush(SftpSession& s, const std::string& handle,
                                                   SftpSession::AsyncWriteSource& source);

// Refuses a path whose attributes name anything but a regular file (a folder, a FIFO, a
// device, a socket): opening a FIFO would block the server's SFTP process, and with it
// every request of the session. Attributes without type bits pass.
AppResult<void> require_regular_remote_file(std::string_view path, const sftp::Attrs& attrs);

}  // namespace hv
