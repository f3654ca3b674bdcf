#include "sftp/drag_staging.h"

#include <sys/stat.h>

#include <array>
#include <optional>

#include <fmt/format.h>

#include "lib/app.h"
#include "lib/fs_util.h"
#include "lib/local_names.h"
#include "lib/private_temp.h"
#include "sftp/cancelled_transfers.h"
#include "sftp/listing.h"
#include "sftp/remote_delete.h"
#include "sftp/session.h"
#include "sftp/ssh_glue.h"
#include "sftp/staging_folders.h"
#include "sftp/transfers.h"
#include "ssh/ssh_state.h"

namespace hv {

namespace fs = std::filesystem;

namespace jr {
Expected<StageItem, std::string> Reader<StageItem>::read(const Json& v) {
  static const std::array<Field<StageItem>, 2> fields{
      field("remotePath", &StageItem::remote_path),
      field("isDir", &StageItem::is_dir),
  };
  static const RecordRules rules{.name = "StageItem", .refuse_duplicates = true};
  return read_record<StageItem>(v, rules, fields);
}
}  // namespace jr

namespace {

constexpr unsigned kWalkDepthLimit = 64;
using sftp::kTypeFolder;
using sftp::kTypeLink;
using sftp::kTypeRegular;
using sftp::type_bits;

// One file to bring over.
struct StageJob {
  std::string remote;
  fs::path local;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified;
  bool regular = true;  // false: the server says FIFO, device or socket; never opened
};


// Whether the staged copy at `local` still is the server's file: a regular file of the
// same length that carries the same modification time. Without a remote time nothing
// tells, so the copy is fetched again.
bool copy_is_current(const StageJob& job) {
  if (!job.modified) return false;
  struct stat st {};
  if (::lstat(job.local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return std::uint64_t(st.st_size) == job.size && st.st_mtim.tv_sec == static_cast<time_t>(*job.modified) &&
         st.st_mtim.tv_nsec == 0;
}

// Walks a dragged folder depth-first (the sub-folder found last is listed first), adding
// its files to `jobs` and its folders to `folders`. A folder deeper than the limit is
// created but never listed.
Task<AppResult<void>> walk_folder(SftpSession& session, const std::string& root, const fs::path& local,
                                  std::vector<StageJob>& jobs, std::vector<fs::path>& folders) {
  struct Frame {
    std::string remote;
    fs::path local;
    unsigned depth;
  };
  std::vector<Frame> stack{{root, local, 1}};
  while (!stack.empty()) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    if (frame.depth > kWalkDepthLimit) continue;
    auto entries = co_await session.read_dir(frame.remote);
    if (!entries) co_return unexpected(std::move(entries).error());
    for (const auto& e : *entries) {
      if (e.filename == "." || e.filename == "..") continue;
      // A name holding "/" would lead the remote path elsewhere; a server sends none.
      if (!is_child_entry_name(e.filename)) continue;
      auto remote = join_remote_path(frame.remote, e.filename);
      auto child = frame.local / safe_local_file_name(e.filename);
      switch (type_bits(e.attrs)) {
        case kTypeLink: {
          // Only links to regular files are taken, with the target's contents.
          auto target = co_await session.stat(remote);
          if (target && type_bits(*target) == kTypeRegular)
            jobs.push_back({remote, child, target->size.value_or(0), target->mtime, true});
          break;
        }
        case kTypeRegular:
          jobs.push_back({remote, child, e.attrs.size.value_or(0), e.attrs.mtime, true});
          break;
        case kTypeFolder:
          folders.push_back(child);
          stack.push_back({remote, child, frame.depth + 1});
          break;
        default:
          break;  // devices, sockets, FIFOs and entries without a type
      }
    }
  }
  co_return AppResult<void>();
}

AppError cancelled_error() { return AppError::other(std::string(kCancelledText)); }

}  // namespace

fs::path staged_path(const fs::path& base, std::string_view remote_path) {
  return base / path_hash_name(remote_parent(remote_path)) / safe_local_file_name(remote_file_name(remote_path));
}

Task<AppResult<std::vector<std::string>>> stage_for_drag(SftpSession& session, std::string transfer_id,
                                                         ProgressCallback callback, fs::path base,
                                                         std::vector<StageItem> items) {
  TransferIdHold hold(transfer_id);
  if (auto made = make_folders(base); !made) co_return unexpected(std::move(made).error());

  std::vector<std::string> result;
  std::vector<StageJob> jobs;
  std::vector<fs::path> folders;
  for (const auto& item : items) {
    const fs::path local = staged_path(base, item.remote_path);
    if (auto made = make_folders(local.parent_path()); !made) co_return unexpected(std::move(made).error());
    result.push_back(local.string());
    auto attrs = co_await session.stat(item.remote_path);
    const bool folder = attrs ? is_remote_folder(*attrs) : item.is_dir;
    if (!folder) {
      StageJob job{item.remote_path, local, 0, std::nullopt, true};
      if (attrs) {
        job.size = attrs->size.value_or(0);
        job.modified = attrs->mtime;
        auto type = type_bits(*attrs);
        job.regular = type == 0 || type == kTypeRegular;
      }
      jobs.push_back(std::move(job));
      continue;
    }
    // A folder dragged again is staged afresh.
    auto clear = [local]() {
      std::error_code ec;
      fs::remove_all(local, ec);
    };
    co_await run_blocking(std::move(clear));
    folders.push_back(local);
    auto walked = co_await walk_folder(session, item.remote_path, local, jobs, folders);
    if (!walked) co_return unexpected(std::move(walked).error());
  }

  // Empty folders are reproduced, and so is a folder beyond the depth limit, left empty.
  auto make_all = [&folders]() -> AppResult<void> {
    for (const auto& f : folders)
      if (auto made = make_folders(f); !made) return made;
    return {};
  };
  if (auto made = co_await run_blocking(std::move(make_all)); !made) co_return unexpected(std::move(made).error());

  auto pick = [&jobs]() {
    std::vector<const StageJob*> out;
    for (const auto& job : jobs)
      if (!job.regular || !copy_is_current(job)) out.push_back(&job);
    return out;
  };
  const std::vector<const StageJob*> work = co_await run_blocking(std::move(pick));
  if (work.empty()) co_return result;

  std::uint64_t total = 0;
  for (const auto* job : work) total += job->size;
  ProgressTracker tracker(transfer_id, std::move(callback), "download", std::uint32_t(work.size()), total);
  for (const auto* job : work) {
    if (is_transfer_cancelled(transfer_id)) {
      tracker.finish_cancelled();
      co_return unexpected(cancelled_error());
    }
    tracker.begin_file(job->remote);
    AppResult<void> copied;
    if (job->regular) {
      const DownloadItem item{job->remote, job->local.string(), job->size};
      // Never executable, and with the server's time, which tells a later drag whether
      // this copy is still current.
      const LocalCopyOptions options{.mode = plain_copy_mode(), .modified = job->modified, .below = std::nullopt};
      copied = co_await copy_remote_file(session, item, tracker, options);
    } else {
      copied = unexpected(not_regular_remote(job->remote));
    }
    if (!copied) {
      std::string text = fmt::format("{}: {}", progress_file_name(job->remote), copied.error().display());
      tracker.finish_error(text);
      co_return unexpected(AppError::other(std::move(text)));
    }
    tracker.file_done();
  }
  tracker.finish_error(std::nullopt);
  co_return result;
}

void register_drag_staging_commands(CommandRegistry& reg) {
  reg.add_async("sftp_stage_for_drag", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(connection_id, std::string, "connectionId");
    HV_CO_ARG(transfer_id, std::string, "transferId");
    HV_CO_ARG(items, std::vector<StageItem>, "items");
    auto conn = co_await lookup_connection(ctx.app.state<SshState>(), connection_id);
    if (!conn) co_return answer_error(conn.error());
    auto session = co_await open_sftp_session(std::move(*conn));
    if (!session) co_return answer_error(session.error());
    // The drag folder sits in the user's private temporary folder; one that is not private
    // is refused before anything is written.
    const fs::path temp = ctx.app.handle().temp_dir();
    auto home = private_temp_dir(temp);
    if (!home) co_return answer_error(home.error());
    fs::path base = drag_folder(temp) / safe_local_file_name(connection_id);
    ProgressCallback progress = emit_transfer_progress(ctx.app.shared_handle());
    auto staged = co_await stage_for_drag(**session, std::move(transfer_id), std::move(progress), std::move(base),
                                          std::move(items));
    if (!staged) co_return answer_error(staged.error());
    OrderedJson out = OrderedJson::array();
    for (auto& p : *staged) out.push_back(std::move(p));
    co_return out;
  });
}

}  // namespace hv
