/*
 * Keeps a remote file and a local copy in step while another program edits the copy. Opening runs
 * in a fixed order: connect, download, note the copy's time, start the program, enter the copy in
 * `stop_requested`, then spawn a watcher. From then on the watcher and the stop command meet only
 * in that map, whose key is the local path returned to the caller. Each upload opens a new SFTP
 * session, so the one used for the download need not outlive the opening.
 */
#include "external_edit/external_edit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "external_edit/commands.h"
#include "external_edit/external_edit_state.h"
#include "lib/app.h"
#include "lib/fs_util.h"
#include "lib/local_names.h"
#include "lib/private_temp.h"
#include "sftp/cancelled_transfers.h"
#include "sftp/progress.h"
#include "sftp/replace.h"
#include "sftp/session.h"
#include "sftp/ssh_glue.h"
#include "sftp/staging_folders.h"
#include "sftp/transfers.h"
#include "ssh/ssh_state.h"

namespace hv {

namespace fs = std::filesystem;

OrderedJson to_json(const ExternalEditEvent& e) {
  OrderedJson j = OrderedJson::object();
  j["localPath"] = e.local_path;
  j["remotePath"] = e.remote_path;
  j["name"] = e.name;
  j["status"] = e.status;
  // The key is present in each event, as null when there is no text.
  j["message"] = e.message ? OrderedJson(*e.message) : OrderedJson(nullptr);
  return j;
}

void emit_external_edit(AppHandle& app, const std::string& local_path, const std::string& remote_path,
                        const std::string& name, std::string_view status, std::optional<std::string> message) {
  const ExternalEditEvent event{local_path, remote_path, name, std::string(status), std::move(message)};
  (void)app.emit("sftp://external-edit", to_json(event));
}

bool is_runnable_file_name(std::string_view name) {
  auto dot = name.rfind('.');
  // "Report.txt.EXE" gives "exe" and matches; ".sh" has its only dot at position 0 and is refused
  // here; "notes." goes on with an empty extension, which is not in the list.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return std::find(kRunnableExtensions.begin(), kRunnableExtensions.end(), ext) != kRunnableExtensions.end();
}

// The parent folder goes in as a hash, so /a/app.conf and /b/app.conf of one connection get
// separate folders while both copies keep the name the editor shows. The connection id and file
// name come from outside and are turned into local names before they join the path.
fs::path external_copy_path(const fs::path& edit_folder, std::string_view connection_id, std::string_view remote_path) {
  return edit_folder / safe_local_file_name(connection_id) / path_hash_name(remote_parent(remote_path)) /
         safe_local_file_name(remote_file_name(remote_path));
}

namespace {

// What a watcher keeps. The state records are held weakly: they live as long as the
// program, and a watcher outliving its application simply ends.
struct Watcher {
  std::shared_ptr<AppHandle> app;
  std::weak_ptr<ExternalEditState> edits;
  std::weak_ptr<SshState> ssh;
  // `local` doubles as the key into `stop_requested`, so it must be exactly the string
  // `open_external` stored there.
  std::string local, remote, name, connection_id;
  // The copy's time as the download left it.
  std::optional<std::int64_t> downloaded;
};

// The copy's modification time in nanoseconds; none when it cannot be read.
std::optional<std::int64_t> modified_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Whole seconds would hide a second save within the same second. 2 s and 5 ns become 2000000005.
  return std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The lambda takes its own copy of the path, as it runs on another thread; a slow disk then holds
// up the blocking pool and not a runtime worker.
Task<std::optional<std::int64_t>> read_modified(const std::string& path) {
  auto read = [path]() { return modified_ns(path); };
  co_return co_await run_blocking(std::move(read));
}

// Writes the copy back over exactly the file it came from; the connection is looked up
// afresh for every upload.
Task<AppResult<void>> upload_copy(const Watcher& w) {
  // Without the SSH record this counts as a lost connection, which the watcher reports as an
  // "error" event before it polls again.
  auto ssh = w.ssh.lock();
  if (!ssh) co_return unexpected(AppError::no_connection(w.connection_id));
  auto conn = co_await lookup_connection(*ssh, w.connection_id);
  if (!conn) co_return unexpected(std::move(conn).error());
  auto session = co_await open_sftp_session(std::move(*conn));
  if (!session) co_return unexpected(std::move(session).error());
  const std::string transfer_id = "edit-back-" + w.remote;
  const fs::path local = w.local;
  co_return co_await replace_remote_from_local(std::move(*session), transfer_id, local, w.remote);
}

// Uploads a change only after two polls in a row have seen the same new time. With a download time
// of 100, a save at 200 is first stored in `previous`; if the next poll still reads 200 the copy
// is uploaded, but if it reads 250 the wait starts over with 250. This keeps a file that is still
// being written from going out half done. A save during an upload gives a time other than
// `last_upload`, so later polls pick it up.
Task<void> watch_external_edit(Watcher w) {
  // The time the download left counts as uploaded, so a save that comes before this task
  // first runs (an editor quicker than the runtime) is still seen as a change.
  std::optional<std::int64_t> last_upload = w.downloaded;
  std::optional<std::int64_t> previous;
  for (;;) {
    // The stop flag is read only after this wait, so a stop takes effect up to 700 ms later, or
    // after the upload in progress.
    co_await sleep_for(kExternalEditPoll);
    {
      auto edits = w.edits.lock();
      if (!edits) co_return;
      auto map = co_await edits->stop_requested.lock();
      auto it = map->find(w.local);
      // A missing entry counts as a stop too. The entry must therefore exist before the watcher's
      // first poll.
      if (it == map->end() || it->second) {
        if (it != map->end()) map->erase(it);
        (void)::unlink(w.local.c_str());
        emit_external_edit(*w.app, w.local, w.remote, w.name, "stopped");
        co_return;
      }
    }
    auto now = co_await read_modified(w.local);
    // A copy that cannot be read is no reason to end: some editors save by replacing the file,
    // which can leave it absent for a moment. The next poll looks again.
    if (!now || now == last_upload) continue;
    if (now != previous) {
      previous = now;
      continue;
    }
    // Saved, then left alone for a whole poll. The time counts as uploaded before the
    // upload starts, so a failed upload is tried again only after the next change.
    last_upload = now;
    previous.reset();
    auto uploaded = co_await upload_copy(w);
    if (uploaded) emit_external_edit(*w.app, w.local, w.remote, w.name, "uploaded");
    else emit_external_edit(*w.app, w.local, w.remote, w.name, "error", uploaded.error().display());
  }
}

// Downloads the remote file over its local copy. A failure is the file's own error; the
// copy then stays as it was (a partial download never replaces it).
Task<AppResult<void>> download_copy(SftpSession& session, const std::string& remote, const std::string& local,
                                    const std::string& name) {
  const std::string transfer_id = "edit-" + name;
  TransferIdHold hold(transfer_id);
  auto attrs = co_await session.stat(remote);
  // A failed `stat` does not end the download. The file type then goes unchecked, the total counts
  // as 0 and the copy gets no server time; if the file is really out of reach, the copy step
  // reports it.
  if (attrs) {
    if (auto regular = require_regular_remote_file(remote, *attrs); !regular)
      co_return unexpected(std::move(regular).error());
  }
  std::optional<std::uint64_t> size = attrs ? attrs->size : std::nullopt;
  // Progress reports are dropped here; the frontend follows external editing through its own
  // events.
  ProgressCallback drop = [](const TransferProgress&) {};
  ProgressTracker tracker(transfer_id, std::move(drop), "download", 1, size.value_or(0));
  if (is_transfer_cancelled(transfer_id)) {
    tracker.finish_cancelled();
    co_return unexpected(AppError::other(std::string(kCancelledText)));
  }
  tracker.begin_file(remote);
  const DownloadItem item{remote, local, size};
  // Never executable; the server's time also makes the first save differ from it however
  // soon it comes.
  const LocalCopyOptions options{.mode = plain_copy_mode(), .modified = attrs ? attrs->mtime : std::nullopt,
                                 .below = std::nullopt};
  auto copied = co_await copy_remote_file(session, item, tracker, options);
  if (!copied) {
    tracker.finish_error(copied.error().display());
    co_return copied;
  }
  tracker.file_done();
  tracker.finish_error(std::nullopt);
  co_return AppResult<void>();
}

// Answers with the local path, which the caller passes to `sftp_stop_external` later. An error at
// any step returns before the map entry and the watcher exist, so there is nothing to stop.
Task<AppResult<std::string>> open_external(App& app, std::string connection_id, std::string remote_path,
                                           std::optional<std::string> program) {
  auto conn = co_await lookup_connection(app.state<SshState>(), connection_id);
  if (!conn) co_return unexpected(std::move(conn).error());
  auto session = co_await open_sftp_session(std::move(*conn));
  if (!session) co_return unexpected(std::move(session).error());
  const std::string name = remote_file_name(remote_path);
  // Without a file name there is nothing to call the copy; this returns before any folder is made.
  if (name.empty()) co_return unexpected(AppError::other(fmt::format("Cannot open \"{}\"", remote_path)));

  const fs::path temp = app.handle().temp_dir();
  if (auto home = private_temp_dir(temp); !home) co_return unexpected(std::move(home).error());
  const fs::path copy = external_copy_path(edit_folder(temp), connection_id, remote_path);
  auto make = [folder = copy.parent_path()]() { return make_folders(folder); };
  if (auto made = co_await run_blocking(std::move(make)); !made) co_return unexpected(std::move(made).error());
  const std::string local = copy.string();

  auto downloaded = co_await download_copy(**session, remote_path, local, name);
  if (!downloaded) co_return unexpected(std::move(downloaded).error());
  // Must be read before the program starts. Read afterwards, it could already be the time of a
  // first save, and the watcher would take that save for the downloaded state and never upload it.
  const std::optional<std::int64_t> downloaded_at = co_await read_modified(local);

  // The test uses the copy's local name, since that is what the desktop goes by. Naming a program
  // skips it, because the file is then that program's input.
  if (!program && is_runnable_file_name(copy.filename().string()))
    co_return unexpected(AppError::other(fmt::format(
        "\"{}\" is a program, not a document \u2014 this system would run it rather than open it. Use \"Open "
        "with\u2026\" and name the editor if you really want to look inside.",
        name)));
  if (auto opened = app.handle().open_path(copy, program); !opened)
    co_return unexpected(AppError::other(fmt::format("Could not open the editor: {}", opened.error())));

  auto edits = app.states().shared<ExternalEditState>();
  {
    // Set before the watcher is spawned, or its first poll could find no entry, take that for a
    // stop and delete the copy. It also clears a flag left from an earlier stop of the same path.
    auto map = co_await edits->stop_requested.lock();
    (*map)[local] = false;
  }
  emit_external_edit(app.handle(), local, remote_path, name, "opened");
  Watcher w{app.shared_handle(), edits, app.states().shared<SshState>(), local, remote_path, name, connection_id,
            downloaded_at};
  app.runtime().spawn(watch_external_edit(std::move(w)));
  co_return local;
}

}  // namespace

void register_external_edit_commands(CommandRegistry& reg) {
  reg.add_async("sftp_open_external", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(connection_id, std::string, "connectionId");
    HV_CO_ARG(remote_path, std::string, "remotePath");
    HV_CO_ARG(program, std::optional<std::string>, "program");
    auto opened = co_await open_external(ctx.app, std::move(connection_id), std::move(remote_path), std::move(program));
    co_return answer(std::move(opened));
  });
  reg.add_async("sftp_stop_external", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(local_path, std::string, "localPath");
    auto& edits = ctx.app.state<ExternalEditState>();
    {
      auto map = co_await edits.stop_requested.lock();
      // Only raises the flag; the watcher erases the entry and deletes the copy. An unknown path
      // is ignored and not inserted, as no watcher would ever remove it, and the answer is null
      // either way.
      if (auto it = map->find(local_path); it != map->end()) it->second = true;
    }
    co_return OrderedJson(nullptr);
  });
}

}  // namespace hv
