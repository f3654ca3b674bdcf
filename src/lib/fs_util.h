// File helpers: atomic replacement of a file (temporary sibling, fsync, rename over the
// target, fsync of the folder), so that a failed write never destroys the previous version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/app_error.h"
#include "lib/secure_buffer.h"
#include "lib/unique_fd.h"

namespace hv {

// Writes `data` to `target` atomically. The temporary sibling is named after the target
// with `tmp_suffix` appended to its file name and a random part, and is removed on failure.
// The new file gets `mode` (0600 by default: most files of this program hold private data).
AppResult<void> atomic_replace(const std::filesystem::path& target, std::span<const std::uint8_t> data,
                               unsigned mode = 0600);
inline AppResult<void> atomic_replace(const std::filesystem::path& target, std::string_view data,
                                      unsigned mode = 0600) {
  return atomic_replace(target, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), mode);
}

// The same through a temporary sibling of a fixed name (`tmp_name`, a file name in the
// target's folder), for files whose temporary name other tools expect; an existing file of
// that name is truncated. A symbolic link in its place is refused rather than followed.
AppResult<void> atomic_replace_named(const std::filesystem::path& target, std::string_view tmp_name,
                                     std::span<const std::uint8_t> data, unsigned mode = 0600);

// The streaming form of the atomic replacement, for a file written piece by piece (a
// download): the pieces go to a temporary sibling, created exclusively and owner-only, which
// `commit` renames over the target once it is complete. Until then the target is untouched,
// and a writer dropped without a commit removes its temporary. The new file gets the
// permission bits of the file it replaces, else 0666 less the umask. No fsync: a copy that
// a crash cuts short is fetched again, and the old file stays whole either way.
// A target that exists and is not a regular file (a folder, link, FIFO or device) is
// refused with "{path} is not a regular file." before anything is created.
//
// With `below` (a folder the target was built under, as below / name / ... / file name),
// no folder between `below` and the target may be a symbolic link: each level is opened
// without following one, and the temporary is created, renamed and removed inside the
// folder so opened, so a link swapped in on the way cannot lead the file elsewhere either.
class ReplacingFile {
 public:
  static AppResult<ReplacingFile> create(const std::filesystem::path& target,
                                         const std::optional<std::filesystem::path>& below = std::nullopt);
  ReplacingFile(ReplacingFile&& o) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ~ReplacingFile();

  AppResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
  // Before the commit: the permission bits the new file gets in place of the above, and the
  // modification time (Unix seconds) it takes in place of the time of writing.
  void set_mode(unsigned mode) { mode_ = mode & 07777; }
  void set_modified(std::int64_t unix_seconds) { modified_ = unix_seconds; }
  AppResult<void> commit();
  // Removes the temporary now (the destructor would too).
  void abandon();
  const std::filesystem::path& temporary() const { return tmp_; }

 private:
  ReplacingFile() = default;
  std::filesystem::path target_, tmp_;
  std::string name_, tmp_name_;  // inside `dir_`
  UniqueFd dir_, fd_;
  unsigned mode_ = 0644;
  std::optional<std::int64_t> modified_;
  bool open_ = false;
};

// The file name of a temporary sibling of the file `name`: ".{name}.{random}{suffix}", its
// name part shortened (never inside a UTF-8 sequence) so that the whole stays within
// `name_max` bytes, the folder's limit; the random part and the suffix are always whole. So
// any name the folder takes can be written through a temporary.
std::string temporary_sibling_name(std::string_view name, std::string_view random, std::string_view suffix,
                                   std::size_t name_max);

// Opens the folder `dir`, built under `root` as root / name / ..., one level at a time,
// refusing a symbolic link at any level below `root` with "{level} is a symbolic link, and
// links below {root} are not followed." (Io); `root` itself is opened as named, link or not.
// With `create`, `root` (with its parents) and every missing level are made on the way.
AppResult<UniqueFd> open_folder_below(const std::filesystem::path& root, const std::filesystem::path& dir,
                                      bool create);

// The process's umask, read without changing it.
unsigned current_umask();

// Files at a path a user or the system names are opened only when they are regular files.
// A FIFO would block the open (or the first read) for ever, a device such as /dev/zero never
// ends; each is refused with "{path} is not a regular file." (Io). A folder gives the
// system's "Is a directory" error.
// The open never blocks (O_NONBLOCK, cleared again once fstat on the descriptor has shown a
// regular file), so a FIFO swapped in after a check cannot hang the caller either.
// `flags` are open(2) flags such as O_RDONLY or O_WRONLY | O_APPEND | O_CREAT; `mode` is used
// when O_CREAT creates the file. The size is the one fstat reports on the open descriptor.
struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};
AppResult<OpenedFile> open_regular_file(const std::filesystem::path& path, int flags = 0, unsigned mode = 0600);
AppError not_regular_file(const std::filesystem::path& path);

// Reads a regular file (as above) but never more than `limit` + 1 bytes, whatever size the
// file reports or grows to: a result longer than `limit` tells the caller it is too large.
AppResult<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t limit);
// The same on a file already opened by open_regular_file (for a caller that checks the
// reported size first).
AppResult<std::string> read_at_most(const OpenedFile& file, std::uint64_t limit);
// The same for a file that holds a secret (a private key): read into a wiping buffer.
AppResult<SecureString> read_secret_file(const std::filesystem::path& path, std::uint64_t limit);

// Reads a whole file, or everything left on an open descriptor.
AppResult<std::string> read_fd(int fd);
AppResult<std::string> read_file(const std::filesystem::path& path);

// Creates a folder with any missing parents; an existing folder is fine.
AppResult<void> make_folders(const std::filesystem::path& dir);

// The regular file a path the user or the system names leads to: the path itself (also
// when nothing is there yet), or, for a symbolic link to a regular file, the file the link
// leads to. Anything else that exists (a FIFO, socket, device, or a dangling or looping
// link) is refused with "{path} is not a regular file."; a folder gives the system's "Is a
// directory" error. A writer that replaces a user-named file writes to what this returns,
// so that a rename never swaps a device or a link for a plain file; a path handed to a
// library that opens it itself is checked with it first.
AppResult<std::filesystem::path> resolve_regular_target(const std::filesystem::path& path);

// Removes a path with everything below it and creates it again (parents included).
// Errors are ignored; returns whether the folder exists afterwards.
bool recreate_dir(const std::filesystem::path& dir);

}  // namespace hv
