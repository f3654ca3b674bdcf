/*
 * Carries out the assistant's file reads, listings and writes on a shared session. Each call first
 * resolves the session name to its share entry and then to a live connection, and a failure at any
 * step comes back as a tool error. Reads and listings go straight on to the SFTP routines and cap
 * their text. A write checks the share's mode, reads the current file for its style, asks the user
 * where the mode is Ask, and hands the save to a detached task whose result it awaits.
 */
#include "mcp/file_tools.h"

#include <mutex>

#include <fmt/format.h>

#include "lib/one_shot.h"
#include "mcp/echo.h"
#include "sftp/editor_text.h"
#include "sftp/ssh_glue.h"
#include "ssh/ssh_state.h"
#include "ssh/terminal_output.h"

namespace hv::mcp {

namespace {

// Guards the hook below, which does not lock by itself: its callers take this mutex first.
std::mutex& hook_mutex() {
  static std::mutex mu;
  return mu;
}
std::function<void()>& write_begun_hook() {
  static std::function<void()> hook;
  return hook;
}

ToolOutcome text_outcome(std::string text) { return {ToolOutcome::Kind::Text, 0, std::move(text)}; }

// Holds a share of the state's ownership, so the state outlives the suspensions of the call that
// uses it.
struct Reached {
  std::shared_ptr<McpState> state;
  SnapshotEntry entry;
};

Task<AppResult<Reached>> shared_entry(const std::string& session) {
  auto state = current_mcp_state();
  if (!state) co_return unexpected(std::move(state).error());
  auto entry = co_await resolve_shared_session(**state, session);
  if (!entry) co_return unexpected(std::move(entry).error());
  co_return Reached{std::move(*state), std::move(*entry)};
}

// Reading and listing are allowed in every mode.
Task<AppResult<std::shared_ptr<SftpHost>>> readable_host(const std::string& session, SshState* ssh) {
  auto reached = co_await shared_entry(session);
  if (!reached) co_return unexpected(std::move(reached).error());
  auto conn = co_await connection_for_tool(*reached->state, ssh, reached->entry.connection_id);
  if (!conn) co_return unexpected(std::move(conn).error());
  co_return sftp_host(std::move(*conn));
}

}  // namespace

Task<ToolOutcome> read_remote_file(FilePath args, std::shared_ptr<SshState> ssh) {
  auto host = co_await readable_host(args.session, ssh.get());
  if (!host) co_return tool_error(host.error());
  auto file = co_await read_remote_text(std::move(*host), std::move(args.path));
  if (!file) co_return tool_error(file.error());
  co_return text_outcome(cap_tool_output(std::move(file->content)));
}

Task<ToolOutcome> list_remote_directory(FilePath args, std::shared_ptr<SshState> ssh) {
  auto host = co_await readable_host(args.session, ssh.get());
  if (!host) co_return tool_error(host.error());
  auto entries = co_await list_remote_dir(std::move(*host), std::move(args.path));
  if (!entries) co_return tool_error(entries.error());
  std::string text;
  for (const auto& e : *entries) {
    // The separator goes before every entry but the first, so the text has no trailing line feed
    // and an empty folder gives an empty text.
    if (!text.empty()) text += '\n';
    text += listing_line(e);
  }
  co_return text_outcome(cap_tool_output(std::move(text)));
}

namespace {

std::string read_only_write_text(const std::string& name) { return fmt::format("\u201c{}\u201d is shared read-only.", name); }

// The replacement and its echo, on a task of its own that no cancellation reaches: once it
// has begun, an abandoned replacement could leave its temporary sibling behind.
Task<void> write_and_echo(OneShot<AppResult<void>>::Sender done, std::shared_ptr<McpState> state,
                          std::shared_ptr<SshConnection> conn, std::string connection_id, TextSave save) {
  // Kept for the echo, because `save` is moved into the write before the echo is made.
  std::string path = save.path;
  std::function<void()> hook;
  {
    // The hook is copied under the lock and called after its release, so a hook that sets another
    // one does not deadlock on this mutex.
    std::lock_guard lk(hook_mutex());
    hook = write_begun_hook();
  }
  if (hook) hook();
  auto host = sftp_host(conn);
  auto written = co_await write_remote_text(std::move(host), std::move(save));
  if (!written) {
    done.send(unexpected(std::move(written).error()));
    co_return;
  }
  // Only a write that succeeded is echoed, and the caller gets its answer after the echo has been
  // awaited.
  if (auto app = state->app_handle.get()) {
    auto shown = fmt::format("[Claude] wrote {}", neutralise_name_for_terminal(path));
    co_await echo_to_terminal(*app, *conn, connection_id, shown);
  }
  done.send(AppResult<void>{});
}

// Spawning detached cuts the write off from the caller's cancellation, which ends only the wait
// here. The slot is shared with the sender, so it is still there to answer into when the waiting
// coroutine has gone.
Task<AppResult<void>> write_to_its_end(std::shared_ptr<McpState> state, std::shared_ptr<SshConnection> conn,
                                       std::string connection_id, TextSave save) {
  auto slot = std::make_shared<OneShot<AppResult<void>>>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex,
                 write_and_echo(OneShot<AppResult<void>>::Sender(slot), std::move(state), std::move(conn),
                                std::move(connection_id), std::move(save)),
                 asio::detached);
  auto result = co_await slot->wait();
  if (!result) co_return unexpected(AppError::other("The write ended without an answer."));
  co_return std::move(*result);
}

}  // namespace

Task<ToolOutcome> write_remote_file(WriteFile args, std::shared_ptr<SshState> ssh, CallContext context) {
  auto reached = co_await shared_entry(args.session);
  if (!reached) co_return tool_error(reached.error());
  // These names refer into `reached`, which must stay in place until the last use of either.
  auto& [state, entry] = *reached;
  if (entry.mode == ShareMode::ReadOnly) co_return tool_error(read_only_write_text(entry.name));
  auto conn = co_await connection_for_tool(*state, ssh.get(), entry.connection_id);
  if (!conn) co_return tool_error(conn.error());

  // The plan follows the file as it is; one that cannot be read is replaced by plain UTF-8.
  TextSave save;
  // Copied, not moved: the path is needed again for the read, the question and the final answer.
  save.path = args.path;
  save.encoding = "utf-8";
  auto host = sftp_host(*conn);
  // This read comes before the question, so the expected modification time dates from before the
  // user's decision. When it fails, the line-end style and that time keep the defaults of
  // `TextSave`.
  if (auto current = co_await read_remote_text(std::move(host), args.path)) {
    save.crlf = current->crlf;
    save.expected_modified = current->modified;
    save.encoding = current->encoding;
  }
  // Counted before the content is moved or its line ends are folded, so the question and the
  // answer give the size as sent: "a", CR, LF, "b" counts as 4 though a CRLF save is handed 3.
  const auto bytes = args.content.size();

  if (entry.mode == ShareMode::Ask) {
    std::vector<std::string> lines{fmt::format("as {}@{}", (*conn)->username, (*conn)->host),
                                   fmt::format("{} bytes replace whatever is there", bytes)};
    auto allowed = co_await ask_with_progress(*state, entry, (*conn)->host, "write a file", args.path,
                                              std::move(lines), context);
    if (!allowed) co_return tool_error(allowed.error());
    // The share may have been withdrawn or narrowed while the user decided.
    auto now = co_await share_now(*state, entry, args.session);
    if (!now) co_return tool_error(now.error());
    if (now->mode == ShareMode::ReadOnly) co_return tool_error(read_only_write_text(now->name));
  }

  // The assistant may send CR LF pairs of its own; the save would make each a CR CR LF.
  save.content = save.crlf ? crlf_pairs_to_lf(args.content) : std::move(args.content);
  auto written = co_await write_to_its_end(state, *conn, entry.connection_id, std::move(save));
  if (!written) co_return tool_error(written.error());
  co_return text_outcome(fmt::format("Wrote {} ({} bytes).", args.path, bytes));
}

// A size of 4096 is padded with six spaces; one of more than ten digits is not cut but pushes the
// rest to the right. The space in "dir " keeps the names aligned.
std::string listing_line(const RemoteEntry& entry) {
  return fmt::format("{} {:>10} {} {}", entry.permissions, entry.size, entry.kind == "directory" ? "dir " : "file",
                     entry.name);
}

// Only a CR directly before an LF is dropped, and the result is not scanned again: CR CR LF
// becomes CR LF, and a lone CR, even at the very end, stays.
std::string crlf_pairs_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}


// An empty function removes the hook, as the write task tests it before the call.
void set_write_begun_hook(std::function<void()> hook) {
  std::lock_guard lk(hook_mutex());
  write_begun_hook() = std::move(hook);
}

}  // namespace hv::mcp
