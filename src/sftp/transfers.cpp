#include "sftp/transfers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <map>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "lib/app.h"
#include "lib/encoding.h"
#include "lib/fs_util.h"
#include "lib/local_names.h"
#include "lib/one_shot.h"
#include "lib/path_name.h"
#include "sftp/cancelled_transfers.h"
#include "sftp/listing.h"
#include "sftp/remote_delete.h"
#include "sftp/replace.h"
#include "sftp/session.h"
#include "sftp/ssh_glue.h"
#include "ssh/ssh_state.h"

namespace hv {

namespace fs = std::filesystem;

namespace jr {
Expected<DownloadItem, std::string> Reader<DownloadItem>::read(const Json& v) {
  static const std::array<Field<DownloadItem>, 3> fields{
      field("remotePath", &DownloadItem::remote_path),
      field("localPath", &DownloadItem::local_path),
      field("size", &DownloadItem::size),
  };
  static const RecordRules rules{.name = "DownloadItem", .refuse_duplicates = true, .min_array = 2};
  return read_record<DownloadItem>(v, rules, fields);
}
Expected<DownloadTarget, std::string> Reader<DownloadTarget>::read(const Json& v) {
  static const std::array<Field<DownloadTarget>, 1> fields{field("dir", &DownloadTarget::dir)};
  static const RecordRules rules{.name = "DownloadTarget", .refuse_duplicates = true};
  return read_record<DownloadTarget>(v, rules, fields);
}
}  // namespace jr

namespace {

constexpr std::uint32_t kOpenRead = 0x01;
constexpr std::uint32_t kOpenWriteCreateTruncate = 0x02 | 0x08 | 0x10;
constexpr unsigned kWalkDepthLimit = 64;
// Local reads and writes go to the blocking pool in pieces of this size.
constexpr std::size_t kLocalBlock = 256 * 1024;
// Files of one batch copied at once (each with its own requests in flight). Small files
// cost a few round trips each for OPEN and CLOSE, which only overlapping hides.
constexpr std::size_t kFilesInFlight = 16;

AppError cancelled_error() { return AppError::other(std::string(kCancelledText)); }

std::string local_name(const fs::path& p) { return utf8_lossy(p.filename().string()); }

struct UploadEntry {
  fs::path local;
  std::string remote;
  std::uint64_t size = 0;
  bool regular = true;  // false: a FIFO, device or socket, recorded as a failure, never opened
};

struct RemoteFolder {
  std::string remote;
  unsigned depth;  // 1 for a folder named in the request
};

struct UploadScan {
  std::vector<UploadEntry> files;
  std::vector<RemoteFolder> folders;
};

AppResult<UploadScan> scan_local(const std::vector<std::string>& paths, const std::string& remote_dir) {
  UploadScan scan;
  struct Pending {
    fs::path local;
    std::string remote;
    unsigned depth;
  };
  std::vector<Pending> stack;
  for (const auto& text : paths) {
    fs::path p(text);
    // "docs/" is the folder "docs"; filename() would call it "".
    auto last = last_path_component(text);
    if (!last) return unexpected(AppError::other(fmt::format("Cannot upload \"{}\"", text)));
    std::string name = utf8_lossy(*last);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return unexpected(AppError::io_errno(errno));
    auto remote = upload_remote_path(remote_dir, name);
    if (S_ISDIR(st.st_mode)) {
      // A top-level link to a folder is walked like the folder.
      scan.folders.push_back({remote, 1});
      stack.push_back({p, remote, 1});
    } else {
      scan.files.push_back({p, remote, std::uint64_t(st.st_size), S_ISREG(st.st_mode)});
    }
  }
  while (!stack.empty()) {
    Pending dir = std::move(stack.back());
    stack.pop_back();
    if (dir.depth > kWalkDepthLimit) continue;
    std::error_code ec;
    fs::directory_iterator it(dir.local, ec), end;
    if (ec) return unexpected(AppError::io(ec));
    for (; it != end; it.increment(ec)) {
      if (ec) return unexpected(AppError::io(ec));
      const fs::path child = it->path();
      auto remote = upload_remote_path(dir.remote, local_name(child));
      struct stat own {};
      if (::lstat(child.c_str(), &own) != 0) return unexpected(AppError::io_errno(errno));
      if (S_ISLNK(own.st_mode)) {
        // Inside a folder only links to files are taken; links to folders are never followed.
        struct stat target {};
        if (::stat(child.c_str(), &target) != 0 || S_ISDIR(target.st_mode)) continue;
        scan.files.push_back({child, remote, std::uint64_t(target.st_size), S_ISREG(target.st_mode)});
      } else if (S_ISDIR(own.st_mode)) {
        scan.folders.push_back({remote, dir.depth + 1});
        stack.push_back({child, remote, dir.depth + 1});
      } else {
        scan.files.push_back({child, remote, std::uint64_t(own.st_size), S_ISREG(own.st_mode)});
      }
    }
    if (ec) return unexpected(AppError::io(ec));
  }
  return scan;
}

// Reads a local file in large blocks on the blocking pool and hands it out in request-sized
// pieces. A piece is short only at the end of the file: one cut at a block's end would cost
// a request of a few bytes per block.
class BlockReader {
 public:
  explicit BlockReader(int fd) : fd_(fd), block_(kLocalBlock) {}
  Task<AppResult<std::size_t>> fill(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size() && !eof_) {
      if (pos_ == len_) {
        int fd = fd_;
        std::uint8_t* data = block_.data();
        auto step = [fd, data]() -> AppResult<std::size_t> {
          for (;;) {
            ssize_t n = ::read(fd, data, kLocalBlock);
            if (n >= 0) return std::size_t(n);
            if (errno != EINTR) return unexpected(AppError::io_errno(errno));
          }
        };
        auto got = co_await run_blocking(std::move(step));
        if (!got) co_return unexpected(std::move(got).error());
        pos_ = 0;
        len_ = *got;
        if (len_ == 0) {
          eof_ = true;
          break;
        }
      }
      std::size_t n = std::min(out.size() - filled, len_ - pos_);
      std::copy_n(block_.data() + pos_, n, out.data() + filled);
      pos_ += n;
      filled += n;
    }
    co_return filled;
  }

 private:
  int fd_;
  std::vector<std::uint8_t> block_;
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

Task<AppResult<void>> upload_one(SftpSession& session, const UploadEntry& entry, ProgressTracker& tracker) {
  if (!entry.regular) co_return unexpected(not_regular_file(entry.local));
  fs::path local = entry.local;
  // Opened without blocking and checked on the descriptor, so a FIFO swapped in after the
  // scan cannot hang the upload.
  auto open_local = [local]() { return open_regular_file(local, O_RDONLY); };
  auto file = co_await run_blocking(std::move(open_local));
  if (!file) co_return unexpected(std::move(file).error());
  BlockReader reader(file->fd.get());
  const std::string& id = tracker.id();
  bool sent_any = false;
  SftpSession::AsyncWriteSource source = [&](std::span<std::uint8_t> buf) -> Task<AppResult<std::size_t>> {
    // The check follows each chunk handed out, as a download checks after each one written.
    if (sent_any && is_transfer_cancelled(id)) co_return unexpected(cancelled_error());
    sent_any = true;
    auto n = co_await reader.fill(buf);
    if (n && *n > 0) tracker.add_bytes(*n);
    co_return n;
  };
  // A file that is there already is replaced through a temporary, so that a failed or
  // cancelled upload leaves it as it was (up to 16 files are cut short by one cancel). A new
  // file is written directly and may stay partial.
  std::optional<sftp::Attrs> current;
  if (auto attrs = co_await session.stat(entry.remote)) current = std::move(*attrs);
  if (current) {
    auto replaced = co_await replace_remote_file(session, entry.remote, std::move(current), std::move(source));
    if (!replaced) co_return unexpected(std::move(replaced).error());
    co_return AppResult<void>();
  }
  auto handle = co_await session.open(entry.remote, kOpenWriteCreateTruncate);
  if (!handle) co_return unexpected(std::move(handle).error());
  auto written = co_await session.write_pipelined_async(*handle, 0, std::move(source));
  auto closed = co_await session.close(*handle);
  if (!written) {
    const auto& e = written.error();
    co_return unexpected(e.kind() == AppError::Kind::Sftp ? as_io(e) : e);
  }
  if (!closed) co_return unexpected(as_io(closed.error()));
  co_return AppResult<void>();
}

// Runs `worker` `n` times side by side on this coroutine's executor and waits for all of
// them. An exception of one is rethrown once all have ended.
Task<void> run_side_by_side(std::size_t n, std::function<Task<void>()> worker) {
  if (n == 0) co_return;
  struct Join {
    std::mutex mu;
    std::size_t left = 0;
    std::exception_ptr error;
    OneShot<int> all;
  };
  auto join = std::make_shared<Join>();
  join->left = n;
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < n; ++i) {
    asio::co_spawn(ex, worker(), [join](std::exception_ptr e) {
      bool last = false;
      {
        std::lock_guard lk(join->mu);
        if (e && !join->error) join->error = e;
        last = --join->left == 0;
      }
      if (last) join->all.set(1);
    });
  }
  co_await join->all.wait();
  if (join->error) std::rethrow_exception(join->error);
}

// Creates the remote folders a level at a time, the folders of one level side by side (a
// folder that exists already is used as it is, so every answer is ignored).
Task<void> make_remote_folders(SftpSession& session, const std::vector<RemoteFolder>& folders) {
  std::map<unsigned, std::vector<const std::string*>> levels;
  for (const auto& f : folders) levels[f.depth].push_back(&f.remote);
  for (const auto& level : levels) {
    const auto& paths = level.second;
    std::mutex mu;
    std::size_t next = 0;
    std::function<Task<void>()> worker = [&]() -> Task<void> {
      for (;;) {
        const std::string* path = nullptr;
        {
          std::lock_guard lk(mu);
          if (next == paths.size()) co_return;
          path = paths[next++];
        }
        (void)co_await session.mkdir(*path);
      }
    };
    co_await run_side_by_side(std::min(kFilesInFlight, paths.size()), worker);
  }
}

// How many files run at once on this session: a server that announces a handle limit
// keeps most of its handles for everything else on the connection.
std::size_t files_in_flight(const SftpSession& session, std::size_t files) {
  std::size_t n = kFilesInFlight;
  if (auto lim = session.limits(); lim && lim->max_open_handles > 0)
    n = std::min<std::size_t>(n, std::max<std::uint64_t>(1, lim->max_open_handles / 4));
  return std::min(n, files);
}

// Copies every file of a work list, several at once. Files start in list order, each after
// the cancel check; once the check sees a cancel no further file starts and the result is
// true. Two entries with the same destination never overlap: the later one waits for the
// earlier, so the later one wins as it would one file at a time.
using FileCopy = std::function<Task<AppResult<void>>(std::size_t index)>;

Task<bool> copy_files(ProgressTracker& tracker, std::size_t width, const std::vector<std::string>& destinations,
                      const std::vector<std::string>& remote_paths, FileCopy copy) {
  const std::size_t n = destinations.size();
  constexpr std::size_t kNone = std::size_t(-1);
  std::vector<std::size_t> follows(n, kNone);
  std::vector<std::unique_ptr<OneShot<int>>> finished(n);
  {
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < n; ++i) {
      auto [it, fresh] = last.try_emplace(destinations[i], i);
      if (!fresh) {
        follows[i] = it->second;
        finished[it->second] = std::make_unique<OneShot<int>>();
        it->second = i;
      }
    }
  }
  std::mutex mu;
  std::size_t next = 0;
  bool cancelled = false;
  std::function<Task<void>()> worker = [&]() -> Task<void> {
    for (;;) {
      std::size_t i = 0;
      {
        std::lock_guard lk(mu);
        if (cancelled || next == n) co_return;
        i = next++;
      }
      if (follows[i] != kNone) co_await finished[follows[i]]->wait();
      bool stop = false;
      {
        // The check and the start event under one lock, so files start in list order and
        // none starts after a worker has seen the cancel.
        std::lock_guard lk(mu);
        if (cancelled || is_transfer_cancelled(tracker.id())) cancelled = stop = true;
        else tracker.begin_file(remote_paths[i]);
      }
      if (stop) {
        if (finished[i]) finished[i]->set(0);
        co_return;
      }
      auto done = co_await copy(i);
      if (done) tracker.file_done();
      else tracker.add_failure(progress_file_name(remote_paths[i]), done.error().display());
      if (finished[i]) finished[i]->set(1);
    }
  };
  co_await run_side_by_side(std::min(width, n), worker);
  co_return cancelled;
}

}  // namespace

std::string upload_remote_path(std::string_view folder, std::string_view name) {
  if (folder.empty() || folder == ".") return std::string(name);
  if (folder.back() == '/') return fmt::format("{}{}", folder, name);
  return fmt::format("{}/{}", folder, name);
}

Task<AppResult<std::uint32_t>> upload_paths(std::string transfer_id, SftpSession& session, ProgressCallback callback,
                                            std::vector<std::string> local_paths, std::string remote_dir) {
  TransferIdHold hold(transfer_id);
  auto do_scan = [paths = std::move(local_paths), remote_dir]() { return scan_local(paths, remote_dir); };
  auto scan = co_await run_blocking(std::move(do_scan));
  if (!scan) co_return unexpected(std::move(scan).error());
  std::uint64_t total = 0;
  for (const auto& f : scan->files) total += f.size;
  ProgressTracker tracker(transfer_id, std::move(callback), "upload", std::uint32_t(scan->files.size()), total);
  co_await make_remote_folders(session, scan->folders);
  std::vector<std::string> remotes;
  remotes.reserve(scan->files.size());
  for (const auto& f : scan->files) remotes.push_back(f.remote);
  const auto& files = scan->files;
  FileCopy copy = [&](std::size_t i) { return upload_one(session, files[i], tracker); };
  bool cancelled = co_await copy_files(tracker, files_in_flight(session, files.size()), remotes, remotes, copy);
  if (cancelled) {
    tracker.finish_cancelled();
    co_return unexpected(cancelled_error());
  }
  tracker.finish_error(std::nullopt);
  co_return tracker.files_done();
}

AppResult<fs::path> download_destination(const DownloadItem& item, const DownloadTarget& target) {
  if (target.dir) return fs::path(*target.dir) / safe_local_file_name(remote_file_name(item.remote_path));
  fs::path p(item.local_path);
  for (const auto& part : p)
    if (part == "..") return unexpected(AppError::other(std::string(kStepsOutText)));
  return p;
}

Task<std::uint64_t> stat_remote(SftpSession& session, const std::vector<DownloadItem>& items) {
  std::uint64_t sum = 0;
  for (const auto& item : items) {
    if (item.size) {
      sum += *item.size;
      continue;
    }
    auto attrs = co_await session.stat(item.remote_path);
    if (attrs && attrs->size) sum += *attrs->size;
  }
  co_return sum;
}

unsigned plain_copy_mode() { return 0666 & ~current_umask(); }

Task<AppResult<void>> copy_remote_file(SftpSession& session, const DownloadItem& entry, ProgressTracker& tracker,
                                       LocalCopyOptions options) {
  auto handle = co_await session.open(entry.remote_path, kOpenRead);
  if (!handle) co_return unexpected(std::move(handle).error());
  fs::path target(entry.local_path);
  auto create = [target, options]() -> AppResult<ReplacingFile> {
    auto file = ReplacingFile::create(target, options.below);
    if (file && options.mode) file->set_mode(*options.mode);
    if (file && options.modified) file->set_modified(static_cast<std::int64_t>(*options.modified));
    return file;
  };
  auto made = co_await run_blocking(std::move(create));
  if (!made) {
    (void)co_await session.close(*handle);
    co_return unexpected(std::move(made).error());
  }
  auto file = std::make_shared<ReplacingFile>(std::move(*made));
  const std::string& id = tracker.id();
  SftpSession::AsyncReadSink sink = [&](std::uint64_t off, std::span<const std::uint8_t> data) -> Task<AppResult<void>> {
    auto write = [file, off, data]() { return file->write_at(off, data); };
    auto w = co_await run_blocking(std::move(write));
    if (!w) co_return w;
    tracker.add_bytes(data.size());
    if (is_transfer_cancelled(id)) co_return unexpected(cancelled_error());
    co_return AppResult<void>();
  };
  auto read = co_await session.read_pipelined_async(*handle, 0, std::move(sink));
  AppResult<void> result;
  if (!read) {
    const auto& e = read.error();
    result = unexpected(e.kind() == AppError::Kind::Sftp ? as_io(e) : e);
  } else {
    auto commit = [file]() { return file->commit(); };
    result = co_await run_blocking(std::move(commit));
  }
  if (!result) {
    auto drop = [file]() { file->abandon(); };
    co_await run_blocking(std::move(drop));
  }
  (void)co_await session.close(*handle);
  co_return result;
}

namespace {
// `below` holds, per entry of the work list, the folder its local path must not leave
// through a link (see LocalCopyOptions); empty for none at all.
Task<AppResult<std::uint32_t>> download_work(SftpSession& session, const std::vector<DownloadItem>& work,
                                             const std::vector<std::optional<fs::path>>& below,
                                             ProgressTracker& tracker) {
  std::vector<std::string> locals, remotes;
  locals.reserve(work.size());
  remotes.reserve(work.size());
  for (const auto& e : work) {
    locals.push_back(e.local_path);
    remotes.push_back(e.remote_path);
  }
  FileCopy copy = [&](std::size_t i) {
    LocalCopyOptions options;
    if (i < below.size()) options.below = below[i];
    return copy_remote_file(session, work[i], tracker, std::move(options));
  };
  bool cancelled = co_await copy_files(tracker, files_in_flight(session, work.size()), locals, remotes, copy);
  if (cancelled) {
    tracker.finish_cancelled();
    co_return unexpected(cancelled_error());
  }
  tracker.finish_error(std::nullopt);
  co_return tracker.files_done();
}
}  // namespace

Task<AppResult<std::uint32_t>> download_file(SftpSession& session, const std::vector<DownloadItem>& work,
                                             ProgressTracker& tracker) {
  const std::vector<std::optional<fs::path>> no_folders;
  co_return co_await download_work(session, work, no_folders, tracker);
}

AppError not_regular_remote(const std::string& path) {
  return AppError::other(fmt::format("{} is not a regular file on the server, so it is not downloaded.", path));
}

Task<AppResult<void>> replace_remote_from_local(std::shared_ptr<SftpSession> session, std::string transfer_id,
                                                fs::path local, std::string remote_path) {
  TransferIdHold hold(transfer_id);
  auto open_local = [local]() { return open_regular_file(local, O_RDONLY); };
  auto file = co_await run_blocking(std::move(open_local));
  if (!file) co_return unexpected(std::move(file).error());
  // What is there now decides how it is replaced; a path that cannot be stat'ed is created.
  std::optional<sftp::Attrs> current;
  if (auto attrs = co_await session->stat(remote_path)) current = std::move(*attrs);
  BlockReader reader(file->fd.get());
  bool sent_any = false;
  SftpSession::AsyncWriteSource source = [&](std::span<std::uint8_t> buf) -> Task<AppResult<std::size_t>> {
    if (sent_any && is_transfer_cancelled(transfer_id)) co_return unexpected(cancelled_error());
    sent_any = true;
    co_return co_await reader.fill(buf);
  };
  if (is_transfer_cancelled(transfer_id)) co_return unexpected(cancelled_error());
  auto written = co_await replace_remote_file(std::move(session), std::move(remote_path), std::move(current),
                                              std::move(source));
  if (!written) co_return unexpected(std::move(written).error());
  co_return AppResult<void>();
}

namespace {

// The walk of one folder item into `dest`, which lies at or below `below`: its folders are
// made one level at a time, never through a link.
Task<AppResult<void>> walk_remote(SftpSession& session, const std::string& root, const fs::path& dest,
                                  const fs::path& below, std::vector<DownloadItem>& work,
                                  std::vector<std::optional<fs::path>>& work_below, ProgressTracker& tracker) {
  struct Pending {
    std::string remote;
    fs::path local;
    unsigned depth;
  };
  std::vector<Pending> stack{{root, dest, 1}};
  while (!stack.empty()) {
    Pending dir = std::move(stack.back());
    stack.pop_back();
    if (dir.depth > kWalkDepthLimit) continue;
    auto make = [below, local = dir.local]() -> AppResult<void> {
      auto opened = open_folder_below(below, local, true);
      if (!opened) return unexpected(std::move(opened).error());
      return {};
    };
    auto made = co_await run_blocking(std::move(make));
    if (!made) co_return made;
    tracker.update(dir.remote, std::uint32_t(work.size()));
    auto entries = co_await session.read_dir(dir.remote);
    if (!entries) {
      tracker.add_failure(dir.remote, entries.error().message());
      continue;
    }
    for (const auto& e : *entries) {
      if (e.filename == "." || e.filename == "..") continue;
      if (!is_child_entry_name(e.filename)) {
        tracker.add_failure(dir.remote, fmt::format("the server listed “{}”, which cannot be the name of an entry there",
                                                    utf8_lossy(e.filename)));
        continue;
      }
      auto remote = join_remote_path(dir.remote, e.filename);
      auto local = dir.local / safe_local_file_name(e.filename);
      if (!e.attrs.permissions) continue;
      auto type = sftp::type_bits(e.attrs);
      if (type == sftp::kTypeFolder) stack.push_back({remote, local, dir.depth + 1});
      else if (type == sftp::kTypeRegular) {
        work.push_back({remote, local.string(), e.attrs.size});
        work_below.push_back(below);
      }
    }
  }
  co_return AppResult<void>();
}

}  // namespace

Task<AppResult<std::uint32_t>> download_batch(std::string transfer_id, SftpSession& session, ProgressCallback callback,
                                              std::vector<DownloadItem> items, DownloadTarget target) {
  TransferIdHold hold(transfer_id);
  ProgressTracker tracker(transfer_id, std::move(callback), "download", 0, 0);
  tracker.set_scanning(true);  // the first event
  std::vector<DownloadItem> work;
  std::vector<std::optional<fs::path>> work_below;
  for (const auto& item : items) {
    auto dest = download_destination(item, target);
    if (!dest) co_return unexpected(std::move(dest).error());
    // Only what the user chose is taken as it is, links and all: the target folder, or
    // without one the item's own path.
    const std::optional<fs::path> chosen = target.dir ? std::optional<fs::path>(*target.dir) : std::nullopt;
    auto attrs = co_await session.stat(item.remote_path);
    if (attrs && is_remote_folder(*attrs)) {
      const fs::path below = chosen ? *chosen : *dest;
      auto walked = co_await walk_remote(session, item.remote_path, *dest, below, work, work_below, tracker);
      if (!walked) co_return unexpected(std::move(walked).error());
    } else if (attrs && attrs->permissions && sftp::type_bits(*attrs) != sftp::kTypeRegular) {
      // A FIFO would block the server's SFTP process, and with it the whole session.
      tracker.add_failure(progress_file_name(item.remote_path), not_regular_remote(item.remote_path).display());
    } else {
      // The size the STAT just gave saves stat_remote asking again.
      auto size = item.size;
      if (!size && attrs) size = attrs->size;
      work.push_back({item.remote_path, dest->string(), size});
      work_below.push_back(chosen);
    }
  }
  auto total = co_await stat_remote(session, work);
  tracker.set_totals(std::uint32_t(work.size()), total);
  tracker.set_scanning(false);  // the end of the scan
  if (work.empty()) {
    tracker.finish_error(std::nullopt);
    co_return std::uint32_t(0);
  }
  co_return co_await download_work(session, work, work_below, tracker);
}

namespace {
Task<AppResult<std::shared_ptr<SftpSession>>> transfer_session(CommandContext& ctx, const std::string& connection_id) {
  auto conn = co_await lookup_connection(ctx.app.state<SshState>(), connection_id);
  if (!conn) co_return unexpected(std::move(conn).error());
  co_return co_await open_sftp_session(std::move(*conn));
}
}  // namespace

void register_transfer_commands(CommandRegistry& reg) {
  reg.add_async("sftp_upload_batch", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(connection_id, std::string, "connectionId");
    HV_CO_ARG(transfer_id, std::string, "transferId");
    HV_CO_ARG(local_paths, std::vector<std::string>, "localPaths");
    HV_CO_ARG(remote_dir, std::string, "remoteDir");
    auto session = co_await transfer_session(ctx, connection_id);
    if (!session) co_return answer_error(session.error());
    auto r = co_await upload_paths(std::move(transfer_id), **session, emit_transfer_progress(ctx.app.shared_handle()),
                                   std::move(local_paths), std::move(remote_dir));
    co_return answer(std::move(r));
  });
  reg.add_async("sftp_download_batch", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(connection_id, std::string, "connectionId");
    HV_CO_ARG(transfer_id, std::string, "transferId");
    HV_CO_ARG(items, std::vector<DownloadItem>, "items");
    HV_CO_ARG(target, DownloadTarget, "target");
    auto session = co_await transfer_session(ctx, connection_id);
    if (!session) co_return answer_error(session.error());
    auto r = co_await download_batch(std::move(transfer_id), **session, emit_transfer_progress(ctx.app.shared_handle()),
                                     std::move(items), std::move(target));
    co_return answer(std::move(r));
  });
}

}  // namespace hv
