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
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | open_flags, mode));
  if (fd.get() < 0) return unexpected(AppError::io_errno(errno));
  auto fail = [&](int err) {
    ::close(fd.release());
    ::unlink(tmp.c_str());
    return unexpected(AppError::io_errno(err));
  };
  // O_CREAT applies `mode` only to a new file; a left-over one keeps its own unless set.
  if ((open_flags & O_TRUNC) && ::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (!write_all(fd.get(), data.data(), data.size())) return fail(errno);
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
}  // namespace

AppResult<void> atomic_replace(const fs::path& target, std::span<const std::uint8_t> data, unsigned mode) {
  fs::path dir = folder_of(target);
  std::uint8_t rnd[6];
  random_bytes(rnd);
  std::string name = ".";  // built step by step: GCC 12 reports a false -Wrestrict at -O2
  name += target.filename().string();
  name += '.';
  name += to_hex(rnd);
  name += ".tmp";
  fs::path tmp = dir / name;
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
    auto at = status->find("\nUmask:");
    if (at != std::string::npos) return static_cast<unsigned>(std::strtoul(status->c_str() + at + 7, nullptr, 8)) & 0777;
  }
  return 022;
}

AppResult<ReplacingFile> ReplacingFile::create(const fs::path& target) {
  ReplacingFile out;
  out.target_ = target;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return unexpected(not_regular_file(target));
    out.mode_ = st.st_mode & 0777;
  } else if (errno == ENOENT) {
    out.mode_ = 0666 & ~current_umask();
  } else {
    return unexpected(AppError::io_errno(errno));
  }
  fs::path dir = folder_of(target);
  std::uint8_t rnd[6];
  random_bytes(rnd);
  std::string name = ".";
  name += target.filename().string();
  name += '.';
  name += to_hex(rnd);
  name += ".part";
  out.tmp_ = dir / name;
  int fd = ::open(out.tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(AppError::io_errno(errno));
  out.fd_.reset(fd);
  out.open_ = true;
  return out;
}

ReplacingFile::ReplacingFile(ReplacingFile&& o) noexcept
    : target_(std::move(o.target_)), tmp_(std::move(o.tmp_)), fd_(std::move(o.fd_)), mode_(o.mode_),
      modified_(o.modified_), open_(std::exchange(o.open_, false)) {}

ReplacingFile::~ReplacingFile() { abandon(); }

void ReplacingFile::abandon() {
  if (!open_) return;
  open_ = false;
  fd_.reset();
  ::unlink(tmp_.c_str());
}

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
  if (!open_) return unexpected(AppError::io_errno(EBADF));
  if (::fchmod(fd_.get(), mode_) != 0) {
    int err = errno;
    abandon();
    return unexpected(AppError::io_errno(err));
  }
  if (modified_) {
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
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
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
  std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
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
  if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found) fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  return fs::is_directory(dir, ec);
}

}  // namespace hv
