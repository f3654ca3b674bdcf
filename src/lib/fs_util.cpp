/*
 * Replaces files through a temporary sibling renamed over the target, walks folders level by level
 * without following links, and reads files whole or up to a cap. Whole buffers go through
 * replace_through, which syncs the data before the rename. Streamed files go through
 * ReplacingFile: create opens the folder and the temporary, write_at fills it, and commit or
 * abandon ends it, with open_ recording whether a temporary still has to be removed. Opening a
 * regular file is separate from reading it, so a caller can look at the size in between.
 */
#include "lib/fs_util.h"

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/encoding.h"

namespace hv {

namespace fs = std::filesystem;

namespace {
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
 private:
  int fd_;
};

// write(2) may take fewer bytes than asked, so p and n move by what was taken: 10 bytes of which 6
// go first leave 4 for the next round. On false, errno is still that of the failed write.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
}  // namespace

namespace {
AppResult<void> replace_through(const fs::path& tmp, const fs::path& target, const fs::path& dir,
                                std::span<const std::uint8_t> data, int open_flags, unsigned mode) {
  // A failed open returns without unlinking: with O_EXCL, a file already there under that name
  // belongs to someone else.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | open_flags, mode));
  if (fd.get() < 0) return unexpected(AppError::io_errno(errno));
  // err is taken by value at the call, so the close and unlink in here cannot change the error
  // that is reported.
  auto fail = [&](int err) {
    ::close(fd.release());
    ::unlink(tmp.c_str());
    return unexpected(AppError::io_errno(err));
  };
  // O_CREAT applies `mode` only to a new file; a left-over one keeps its own unless set.
  if ((open_flags & O_TRUNC) && ::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (!write_all(fd.get(), data.data(), data.size())) return fail(errno);
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an incomplete file.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return unexpected(AppError::io_errno(err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return unexpected(AppError::io_errno(err));
  }
  // Make the rename itself durable.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return {};
}

fs::path folder_of(const fs::path& target) {
  fs::path dir = target.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// The longest file name the folder takes; the common limit when it does not say.
std::size_t name_max_of(long reported) { return reported > 0 ? static_cast<std::size_t>(reported) : 255; }

// A random temporary name for `target`'s file name in a folder that takes `name_max` bytes.
std::string random_sibling_name(const std::string& name, std::string_view suffix, std::size_t name_max) {
  std::uint8_t rnd[6];
  random_bytes(rnd);
  return temporary_sibling_name(name, to_hex(rnd), suffix, name_max);
}
}  // namespace

std::string temporary_sibling_name(std::string_view name, std::string_view random, std::string_view suffix,
                                   std::size_t name_max) {
  const std::size_t fixed = 2 + random.size() + suffix.size();  // the two dots
  // With name_max 255, 12 random digits and ".tmp", fixed is 18 and at most 237 name bytes stay.
  // The comparison keeps the unsigned subtraction from wrapping. The loop then looks at the first
  // byte dropped and steps back while it is a UTF-8 continuation byte: "aéb" cut at 2 bytes
  // becomes "a".
  std::size_t keep = name_max > fixed ? std::min(name.size(), name_max - fixed) : 0;
  // A cut inside a UTF-8 sequence would leave a name no text can show.
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  std::string out = ".";  // built step by step: GCC 12 reports a false -Wrestrict at -O2
  out += name.substr(0, keep);
  out += '.';
  out += random;
  out += suffix;
  return out;
}

AppResult<void> atomic_replace(const fs::path& target, std::span<const std::uint8_t> data, unsigned mode) {
  fs::path dir = folder_of(target);
  const std::size_t name_max = name_max_of(::pathconf(dir.c_str(), _PC_NAME_MAX));
  fs::path tmp = dir / random_sibling_name(target.filename().string(), ".tmp", name_max);
  // O_EXCL makes a clash of random names an error instead of a write into another writer's
  // temporary.
  return replace_through(tmp, target, dir, data, O_EXCL, mode);
}

AppResult<void> atomic_replace_named(const fs::path& target, std::string_view tmp_name,
                                     std::span<const std::uint8_t> data, unsigned mode) {
  fs::path dir = folder_of(target);
  return replace_through(dir / fs::path(tmp_name), target, dir, data, O_TRUNC, mode);
}

unsigned current_umask() {
  // umask(2) can only be read by setting it, which races with other threads creating
  // files; the kernel shows it in /proc instead.
  auto status = read_file("/proc/self/status");
  if (status) {
    // The newline ties the match to the start of a line. The 7 skips "\nUmask:", and strtoul
    // passes over the blank before the octal digits, so "0022" gives 022.
    auto at = status->find("\nUmask:");
    if (at != std::string::npos) return static_cast<unsigned>(std::strtoul(status->c_str() + at + 7, nullptr, 8)) & 0777;
  }
  return 022;
}

namespace {
// The part of `path` after `root`, which it was built from with `/`; none when it does not
// start with it.
std::optional<fs::path> part_below(const fs::path& root, const fs::path& path) {
  // Only the text is compared and nothing is normalized: a ".." stays in the result and is left to
  // open_folder_below to refuse.
  const std::string& r = root.native();
  const std::string& p = path.native();
  if (r.empty()) return path.is_absolute() ? std::nullopt : std::optional<fs::path>(path);
  if (p.compare(0, r.size(), r) != 0) return std::nullopt;
  std::size_t i = r.size();
  if (i < p.size() && r.back() != '/' && p[i] != '/') return std::nullopt;  // "/a/bc" is not below "/a/b"
  while (i < p.size() && p[i] == '/') ++i;
  return fs::path(p.substr(i));
}

AppError link_refused(const fs::path& level, const fs::path& root) {
  return AppError::io(level.string() + " is a symbolic link, and links below " + root.string() + " are not followed.");
}
}  // namespace

AppResult<UniqueFd> open_folder_below(const fs::path& root, const fs::path& dir, bool create) {
  auto rel = part_below(root, dir);
  if (!rel) return unexpected(AppError::io(dir.string() + " is not inside " + root.string()));
  if (create && !root.empty()) HV_TRY_VOID(make_folders(root));
  const fs::path first = root.empty() ? fs::path(".") : root;
  UniqueFd fd(::open(first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return unexpected(AppError::io_errno(errno));
  fs::path walked = root;
  // fd is the folder reached so far. Each name is opened relative to it, so exchanging a level
  // already passed cannot redirect the walk.
  for (const auto& part : *rel) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    walked /= part;
    if (name == "..") return unexpected(AppError::io(walked.string() + " is not inside " + root.string()));
    // EEXIST is accepted for anything of that name, a link included; the openat below decides
    // whether it is a folder that may be entered.
    if (create && ::mkdirat(fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
      return unexpected(AppError::io_errno(errno));
    int next = ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // Saved before fstatat, which may overwrite it. The look at the entry only gives a link its
      // own message; other failures keep the error of the openat.
      const int err = errno;
      struct stat st {};
      if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return unexpected(link_refused(walked, root));
      return unexpected(AppError::io_errno(err));
    }
    fd.reset(next);
  }
  return fd;
}

AppResult<ReplacingFile> ReplacingFile::create(const fs::path& target, const std::optional<fs::path>& below) {
  ReplacingFile out;
  out.target_ = target;
  out.name_ = target.filename().string();
  // No file name (a path ending in "/", ".", ".."): a folder, as lstat of it would say.
  if (out.name_.empty() || out.name_ == "." || out.name_ == "..") return unexpected(not_regular_file(target));
  const fs::path dir = folder_of(target);
  if (below) {
    HV_TRY(opened, open_folder_below(*below, target.parent_path(), false));
    out.dir_ = std::move(opened);
  } else {
    out.dir_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!out.dir_) return unexpected(AppError::io_errno(errno));
  }
  struct stat st {};
  if (::fstatat(out.dir_.get(), out.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return unexpected(not_regular_file(target));
    out.mode_ = st.st_mode & 0777;
  } else if (errno == ENOENT) {
    // What an ordinary create would give: a umask of 022 makes 0644.
    out.mode_ = 0666 & ~current_umask();
  } else {
    return unexpected(AppError::io_errno(errno));
  }
  out.tmp_name_ = random_sibling_name(out.name_, ".part", name_max_of(::fpathconf(out.dir_.get(), _PC_NAME_MAX)));
  out.tmp_ = dir / out.tmp_name_;
  int fd = ::openat(out.dir_.get(), out.tmp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(AppError::io_errno(errno));
  out.fd_.reset(fd);
  // Set only now, so the early returns above destroy out without removing a file it never made.
  out.open_ = true;
  return out;
}

// Ownership of the temporary moves with open_: the source is left false, so its destructor does
// not delete the file the new object still writes.
ReplacingFile::ReplacingFile(ReplacingFile&& o) noexcept
    : target_(std::move(o.target_)),
      tmp_(std::move(o.tmp_)),
      name_(std::move(o.name_)),
      tmp_name_(std::move(o.tmp_name_)),
      dir_(std::move(o.dir_)),
      fd_(std::move(o.fd_)),
      mode_(o.mode_),
      modified_(o.modified_),
      open_(std::exchange(o.open_, false)) {}

ReplacingFile::~ReplacingFile() { abandon(); }

void ReplacingFile::abandon() {
  if (!open_) return;
  open_ = false;
  fd_.reset();
  ::unlinkat(dir_.get(), tmp_name_.c_str(), 0);
}

// pwrite takes the position with each call, so pieces may arrive in any order. An error leaves the
// temporary in place until abandon or the destructor removes it.
AppResult<void> ReplacingFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n) {
    ssize_t w = ::pwrite(fd_.get(), p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return unexpected(AppError::io_errno(errno));
    }
    if (w == 0) return unexpected(AppError::io_errno(ENOSPC));
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<std::uint64_t>(w);
  }
  return {};
}

AppResult<void> ReplacingFile::commit() {
  // A commit is possible once: after it, or after abandon, there is no temporary to rename.
  if (!open_) return unexpected(AppError::io_errno(EBADF));
  if (::fchmod(fd_.get(), mode_) != 0) {
    int err = errno;
    abandon();
    return unexpected(AppError::io_errno(err));
  }
  if (modified_) {
    // The first entry is the access time, the second the modification time. They are set after the
    // last write, since a later one would move the modification time again.
    const struct timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(*modified_), 0}};
    if (::futimens(fd_.get(), times) != 0) {
      int err = errno;
      abandon();
      return unexpected(AppError::io_errno(err));
    }
  }
  // A full disk can show only at close on some file systems.
  if (::close(fd_.release()) != 0) {
    int err = errno;
    abandon();
    return unexpected(AppError::io_errno(err));
  }
  // Both names are relative to dir_, so the rename takes place in the folder opened by create even
  // if its path has since changed.
  if (::renameat(dir_.get(), tmp_name_.c_str(), dir_.get(), name_.c_str()) != 0) {
    int err = errno;
    abandon();
    return unexpected(AppError::io_errno(err));
  }
  open_ = false;
  return {};
}

AppError not_regular_file(const fs::path& path) {
  return AppError::io(path.string() + " is not a regular file.");
}

AppResult<OpenedFile> open_regular_file(const fs::path& path, int flags, unsigned mode) {
  // O_NONBLOCK keeps open(2) of a FIFO from waiting for its other end; a FIFO opened for
  // writing with no reader fails with ENXIO instead, which is the same refusal.
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) {
    int err = errno;
    if (err == ENXIO) return unexpected(not_regular_file(path));
    return unexpected(AppError::io_errno(err));
  }
  // From here out owns the descriptor, and the checks use fstat on it rather than the path, so
  // they judge the very file that was opened.
  OpenedFile out{UniqueFd(fd), 0};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(AppError::io_errno(errno));
  // A folder keeps the system's own sentence, as a failed open(2) of it for writing gives.
  if (S_ISDIR(st.st_mode)) return unexpected(AppError::io_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return unexpected(not_regular_file(path));
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return unexpected(AppError::io_errno(errno));
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

AppResult<fs::path> resolve_regular_target(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return path;
    return unexpected(AppError::io_errno(errno));
  }
  fs::path target = path;
  // For a link, the stat below overwrites st, so the type checks at the end apply to the file the
  // link leads to.
  if (S_ISLNK(st.st_mode)) {
    // stat follows the whole chain; a dangling or looping link has no file to replace.
    if (::stat(path.c_str(), &st) != 0) return unexpected(not_regular_file(path));
    std::error_code ec;
    target = fs::canonical(path, ec);
    if (ec) return unexpected(not_regular_file(path));
  }
  if (S_ISDIR(st.st_mode)) return unexpected(AppError::io_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return unexpected(not_regular_file(path));
  return target;
}

AppResult<std::string> read_regular_file(const fs::path& path, std::uint64_t limit) {
  HV_TRY(file, open_regular_file(path, O_RDONLY));
  return read_at_most(file, limit);
}

namespace {
// The capped read of both forms; the chunk buffer is wiped too, for secrets.
template <class String>
AppResult<String> read_capped(const OpenedFile& file, std::uint64_t limit) {
  String out;
  // One byte past limit is enough to show that the file is too large: with limit 10, reading stops
  // at 11 bytes. UINT64_MAX is kept as it is, since adding 1 would wrap to 0 and read nothing.
  std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  // The reported size is only a hint and is capped at 64 MiB here, so a huge figure does not
  // reserve that much memory up front.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(std::min(file.size, cap), 1u << 26)));
  char buf[65536];
  while (out.size() < cap) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, cap - out.size()));
    ssize_t n = ::read(file.fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      wipe(buf, sizeof buf);
      return unexpected(AppError::io_errno(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  wipe(buf, sizeof buf);
  return out;
}
}  // namespace

AppResult<std::string> read_at_most(const OpenedFile& file, std::uint64_t limit) {
  return read_capped<std::string>(file, limit);
}

AppResult<SecureString> read_secret_file(const fs::path& path, std::uint64_t limit) {
  HV_TRY(file, open_regular_file(path, O_RDONLY));
  return read_capped<SecureString>(file, limit);
}

AppResult<std::string> read_fd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(AppError::io_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

AppResult<std::string> read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(AppError::io_errno(errno));
  return read_fd(fd.get());
}

AppResult<void> make_folders(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return unexpected(AppError::io(ec));
  return {};
}

bool recreate_dir(const fs::path& dir) {
  std::error_code ec;
  // symlink_status also sees a dangling link, which would stand in the way of the new folder.
  // remove_all deletes a link itself, not the folder it leads to.
  if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found) fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  return fs::is_directory(dir, ec);
}

}  // namespace hv
