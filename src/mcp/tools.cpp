/*
 * Describes, reads and runs the assistant's tool calls. call_tool checks the name, turns the JSON
 * arguments into a typed record through a table of fields and moves the record into the tool's
 * body; a failed reading becomes a BadArguments outcome and no body starts. The other functions
 * are steps for such bodies: resolve a session against a sorted copy of the shares, get its
 * connection, wait for approval while reporting progress, then look at the share again, since it
 * can change or go during the wait. The sessions lock is held for the copying alone, so a slow
 * lookup or an undecided user does not block it.
 */
#include "mcp/tools.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "lib/encoding.h"
#include "lib/json_reader.h"
#include "mcp/approvals.h"
#include "mcp/command_tool.h"
#include "mcp/file_tools.h"
#include "ssh/ssh_state.h"

namespace hv::mcp {

namespace {

constexpr std::string_view kListSessions = "list_ssh_sessions";
constexpr std::string_view kRunCommand = "run_ssh_command";
constexpr std::string_view kReadFile = "read_remote_file";
constexpr std::string_view kWriteFile = "write_remote_file";
constexpr std::string_view kListDirectory = "list_remote_directory";

// The code point of a direction override or isolate at `i`, if one starts there.
std::optional<char32_t> override_at(std::string_view s, std::size_t i) {
  // All the code points looked for take three bytes in UTF-8 and begin with E2, so anything else
  // leaves here. The length test also keeps a sequence cut short at the end of the text from being
  // read past it.
  if (i + 2 >= s.size() || static_cast<unsigned char>(s[i]) != 0xE2) return std::nullopt;
  auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
  // The lead byte E2 contributes 0x2000 and each following byte its low six bits. E2 80 AE gives
  // 0x2000 | 0 | 0x2E = U+202E, which is refused; E2 81 A6 gives 0x2000 | 0x40 | 0x26 = U+2066,
  // refused too; E2 80 94, an em dash, gives U+2014 and passes.
  char32_t c = 0x2000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
  if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return std::nullopt;
  if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return c;
  return std::nullopt;
}

// A text that is shown for approval or handed to a server as it is: no NUL, no override.
Expected<std::string, std::string> read_shown_text(std::string_view name, const Json& v) {
  auto x = jr::read<std::string>(v);
  if (!x) return unexpected(std::move(x).error());
  // Every byte offset is tried, not just the starts of characters. In valid UTF-8 that finds
  // nothing false, because E2 is never a continuation byte (those run from 80 to BF).
  for (std::size_t i = 0; i < x->size(); ++i) {
    if ((*x)[i] == '\0') return unexpected(jr::nul_refused(name));
    if (auto c = override_at(*x, i))
      return unexpected(fmt::format("`{}` contains a direction override (U+{:04X}), which is refused: the approval "
                                    "window would show something other than what is used",
                                    name, static_cast<std::uint32_t>(*c)));
  }
  return std::move(*x);
}

template <class R>
jr::Field<R> shown_text(std::string_view name, std::string R::*member) {
  // The field keeps `name` as a view and the tables it goes into are static, so the name must be
  // text that lives as long as the program, such as a literal. The record is written only after
  // the text has passed, so a refused value leaves the member as it was.
  return jr::Field<R>{name,
                      [name, member](const Json& v, R& r) -> Expected<void, std::string> {
                        auto x = read_shown_text(name, v);
                        if (!x) return unexpected(std::move(x).error());
                        r.*member = std::move(*x);
                        return {};
                      },
                      false};
}

// A remote path: a shown text that fits in one request. sftp-server drops the whole session
// on a message past its own limit (256 KiB), and the connection's one SFTP session is shared
// with the user's file browser and editor, so a longer path would fail theirs too.
template <class R>
jr::Field<R> remote_path(std::string R::*member) {
  return jr::Field<R>{"path",
                      [member](const Json& v, R& r) -> Expected<void, std::string> {
                        auto x = read_shown_text("path", v);
                        if (!x) return unexpected(std::move(x).error());
                        // The limit counts bytes, not characters, and is inclusive: 10922
                        // three-byte characters make 32766 bytes and pass, 10923 make 32769 and
                        // are refused.
                        if (x->size() > kMaxRemotePathBytes)
                          return unexpected(fmt::format("`path` is {} bytes long, which is refused: a remote path "
                                                        "may be at most {} bytes",
                                                        x->size(), kMaxRemotePathBytes));
                        r.*member = std::move(*x);
                        return {};
                      },
                      false};
}

jr::Field<RunCommand> optional_cwd() {
  return jr::Field<RunCommand>{"cwd",
                               [](const Json& v, RunCommand& r) -> Expected<void, std::string> {
                                 // The schema offers null as well as a string, and null leaves cwd
                                 // unset. An empty string is not null: it is stored as a cwd that
                                 // is present and empty.
                                 if (v.is_null()) {
                                   r.cwd.reset();
                                   return {};
                                 }
                                 auto x = read_shown_text("cwd", v);
                                 if (!x) return unexpected(std::move(x).error());
                                 r.cwd = std::move(*x);
                                 return {};
                               },
                               true};
}

// A call without arguments is read as an object with no members, so it is judged by its fields and
// not by the type of the whole value. Other values that are not objects go on unchanged for
// read_record to judge.
Json object_or_empty(const Json& v) { return v.is_null() ? Json::object() : v; }

OrderedJson text_property(std::string_view description) {
  OrderedJson p = OrderedJson::object();
  p["type"] = "string";
  p["description"] = std::string(description);
  return p;
}

constexpr std::string_view kSessionDescription = "The remote machine, by the name or id `list_ssh_sessions` reported.";
constexpr std::string_view kPathDescription = "Absolute path on the remote machine.";

// The schema only tells the client what to send; a call is checked by the read_ functions. Nothing
// ties the two together, so a property added, renamed or made optional here needs the same change
// in the matching field table.
OrderedJson record_schema(std::vector<std::pair<std::string, OrderedJson>> properties,
                          std::vector<std::string> required) {
  OrderedJson s = OrderedJson::object();
  s["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  s["type"] = "object";
  OrderedJson props = OrderedJson::object();
  for (auto& [k, v] : properties) props[k] = std::move(v);
  s["properties"] = std::move(props);
  s["required"] = required;
  return s;
}

OrderedJson definition(std::string_view name, std::string_view description, OrderedJson schema) {
  OrderedJson d = OrderedJson::object();
  d["name"] = std::string(name);
  d["description"] = std::string(description);
  d["inputSchema"] = std::move(schema);
  return d;
}

// The definitions are pushed in order of name, from list_remote_directory to write_remote_file,
// and nothing sorts them afterwards. A new tool therefore has to be inserted at its place, and
// also needs its name in is_tool and its branch in call_tool.
OrderedJson build_tools_list() {
  OrderedJson empty = OrderedJson::object();
  empty["type"] = "object";
  empty["properties"] = OrderedJson::object();
  OrderedJson cwd = OrderedJson::object();
  cwd["type"] = OrderedJson::array({"string", "null"});
  cwd["description"] =
      "Directory to run it in. Each call starts in the login directory, so a\nsequence of commands that belong "
      "together needs this on each of them.";
  cwd["default"] = nullptr;
  // Two tools use this schema because read_file_path reads the arguments of both. It is passed by
  // copy each time, so it must not be moved from at the first use.
  auto file_path = record_schema({{"session", text_property(kSessionDescription)}, {"path", text_property(kPathDescription)}},
                                 {"session", "path"});
  OrderedJson tools = OrderedJson::array();
  tools.push_back(definition(kListDirectory,
                             "List a directory on one of the remote machines from list_ssh_sessions, over SFTP.",
                             file_path));
  tools.push_back(definition(
      kListSessions,
      "List the remote machines reachable through Halvaran: SSH connections the user has opened and shared. These are "
      "servers, NOT Claude Code conversations \u2014 if the user asks about a machine, a host or a server, this is the "
      "list. Each entry gives a name to use with the other halvaran tools, the account and host it reaches, and "
      "whether it is read-only. A machine not listed here cannot be reached.",
      empty));
  tools.push_back(definition(kReadFile,
                             "Read a text file from one of the remote machines from list_ssh_sessions, over SFTP. "
                             "Encodings other than UTF-8 are decoded; binary files are refused.",
                             file_path));
  tools.push_back(definition(
      kRunCommand,
      "Run a shell command on one of the remote machines from list_ssh_sessions, over SSH, and return its output and "
      "exit code. The user is shown the exact command and must approve it before it runs. Each call starts in the "
      "login directory \u2014 pass cwd for anything that depends on where it runs.",
      record_schema({{"session", text_property(kSessionDescription)},
                     {"command", text_property("The command line, run through the remote shell.")},
                     {"cwd", cwd}},
                    {"session", "command"})));
  tools.push_back(definition(
      kWriteFile,
      "Replace a file's contents on one of the remote machines from list_ssh_sessions, over SFTP. The user is shown "
      "the path and must approve it. The file is written in the encoding it already had.",
      record_schema({{"session", text_property(kSessionDescription)},
                     {"path", text_property(kPathDescription)},
                     {"content", text_property("The complete new contents. This replaces the file.")}},
                    {"session", "path", "content"})));
  OrderedJson result = OrderedJson::object();
  result["tools"] = std::move(tools);
  return result;
}

std::string_view mode_line_text(ShareMode m) {
  switch (m) {
    case ShareMode::ReadOnly: return "read-only";
    case ShareMode::Ask: return "read and write, each change confirmed by the user";
    case ShareMode::Auto: return "read and write, no confirmation asked";
  }
  // The cases cover the three enumerators, so this serves a value outside them and falls back to
  // the mode that promises least.
  return "read-only";
}


// Writes one line per share, such as "web — admin@host1 — read-only — id 7". A failed lookup does
// not fail the list: the share stays in it as "(disconnected)" with its mode and id. The same word
// appears when connection_for_tool refuses because the application is not ready.
Task<ToolOutcome> list_ssh_sessions(std::shared_ptr<SshState> ssh) {
  auto state = current_mcp_state();
  if (!state) co_return tool_error(state.error());
  auto snapshot = co_await shared_sessions_snapshot(**state);
  if (snapshot.empty())
    co_return ToolOutcome{ToolOutcome::Kind::Text, 0,
                          "No sessions are being shared. The user opens a session in Halvaran and turns on \u201cLet "
                          "Claude work on this session\u201d to share one."};
  std::string text;
  for (const auto& entry : snapshot) {
    auto connection = co_await connection_for_tool(**state, ssh.get(), entry.connection_id);
    std::string account =
        connection ? fmt::format("{}@{}", (*connection)->username, (*connection)->host) : "(disconnected)";
    if (!text.empty()) text += '\n';
    text += fmt::format("{} \u2014 {} \u2014 {} \u2014 id {}", entry.name, account, mode_line_text(entry.mode),
                        entry.connection_id);
  }
  co_return ToolOutcome{ToolOutcome::Kind::Text, 0, std::move(text)};
}

}  // namespace

Expected<RunCommand, std::string> read_run_command(const Json& arguments) {
  // Built on the first call and reused by later ones. The entries hold names and member pointers,
  // nothing of a particular call, and the values go into the record being read.
  static const std::array<jr::Field<RunCommand>, 3> fields = {
      shown_text<RunCommand>("session", &RunCommand::session), shown_text<RunCommand>("command", &RunCommand::command),
      optional_cwd()};
  return jr::read_record<RunCommand>(object_or_empty(arguments), {.name = "RunCommand", .allow_array = false}, fields);
}

Expected<FilePath, std::string> read_file_path(const Json& arguments) {
  static const std::array<jr::Field<FilePath>, 2> fields = {shown_text<FilePath>("session", &FilePath::session),
                                                           remote_path(&FilePath::path)};
  return jr::read_record<FilePath>(object_or_empty(arguments), {.name = "FilePath", .allow_array = false}, fields);
}

Expected<WriteFile, std::string> read_write_file(const Json& arguments) {
  static const std::array<jr::Field<WriteFile>, 3> fields = {shown_text<WriteFile>("session", &WriteFile::session),
                                                            remote_path(&WriteFile::path),
                                                            jr::field("content", &WriteFile::content)};
  return jr::read_record<WriteFile>(object_or_empty(arguments), {.name = "WriteFile", .allow_array = false}, fields);
}

// The list is constant, so it is built once; the reference stays valid for later calls and callers
// need no copy.
const OrderedJson& tools_list_result() {
  static const OrderedJson list = build_tools_list();
  return list;
}

bool is_tool(std::string_view name) {
  return name == kListSessions || name == kRunCommand || name == kReadFile || name == kWriteFile ||
         name == kListDirectory;
}

// Fails until set_app_handle has published the state. The shared pointer it returns keeps the
// state alive while the caller waits.
AppResult<std::shared_ptr<McpState>> current_mcp_state() {
  auto state = global_mcp_state().get();
  if (!state) return unexpected(AppError::other("The MCP server is not set up."));
  return state;
}

// Copies the id, name and mode of each share under the read lock, skipping null entries, and sorts
// once the lock is released. Callers may suspend for as long as they like with the result, but it
// can be out of date by then; share_now gives the current state.
Task<std::vector<SnapshotEntry>> shared_sessions_snapshot(McpState& state) {
  std::vector<SnapshotEntry> out;
  {
    auto sessions = co_await state.sessions.read();
    for (const auto& [id, s] : *sessions)
      if (s) out.push_back({id, s->name, s->mode});
  }
  std::sort(out.begin(), out.end(), [](const SnapshotEntry& a, const SnapshotEntry& b) {
    // Names can repeat, and the map's own order is arbitrary. The id as second key gives shares of
    // the same name a fixed order from one listing to the next.
    return std::tie(a.name, a.connection_id) < std::tie(b.name, b.connection_id);
  });
  co_return out;
}

std::string no_shared_session_text(const std::string& session) {
  return fmt::format("No session called \u201c{}\u201d is open and shared. Call list_ssh_sessions to see what is.",
                     session);
}

// An exact id wins over any name, so a share stays reachable by its id even when another one is
// named like it. Names are compared next, ignoring ASCII case: with shares "web" and "Web", the
// argument "WEB" matches both and is refused with a request for the id, as picking one could act
// on the wrong machine.
Task<AppResult<SnapshotEntry>> resolve_shared_session(McpState& state, const std::string& session) {
  auto snapshot = co_await shared_sessions_snapshot(state);
  for (const auto& e : snapshot)
    if (e.connection_id == session) co_return e;
  // These point into `snapshot`, which must not be changed or moved while they are in use; the
  // entry is copied out on return.
  std::vector<const SnapshotEntry*> named;
  for (const auto& e : snapshot)
    if (ascii_iequals(e.name, session)) named.push_back(&e);
  if (named.empty())
    co_return unexpected(AppError::other(no_shared_session_text(session)));
  if (named.size() > 1)
    co_return unexpected(AppError::other(fmt::format(
        "{} sessions are called \u201c{}\u201d. Use the id from list_ssh_sessions instead.", named.size(), session)));
  co_return *named.front();
}

// `ssh` and `connection_id` are borrowed across the lookup's wait, so the caller has to keep both
// alive until the task has ended. A missing application handle or registry is reported before any
// lookup is made.
Task<AppResult<std::shared_ptr<SshConnection>>> connection_for_tool(McpState& state, SshState* ssh,
                                                                    const std::string& connection_id) {
  if (!state.app_handle.get() || !ssh) co_return unexpected(AppError::other("Halvaran is not ready."));
  co_return co_await lookup_connection(*ssh, connection_id);
}

std::string cap_tool_output(std::string text) {
  constexpr std::size_t kCap = 262144;
  if (text.size() <= kCap) return text;
  // text[cut] is the first byte to be dropped. While it is a continuation byte the cut moves back,
  // so no character is split: with a three-byte character starting at 262143, the cut goes from
  // 262144 to 262143, and a text of 262150 bytes reports 7 more. The note is added after the cut,
  // so the result can be longer than kCap.
  std::size_t cut = kCap;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // Counted before the resize, which would make the difference zero.
  auto more = text.size() - cut;
  text.resize(cut);
  return fmt::format("{}\n\n[\u2026 {} more bytes, not shown. Ask for a specific part instead.]", text, more);
}

ToolOutcome tool_error(std::string text) { return {ToolOutcome::Kind::Error, -32603, std::move(text)}; }
ToolOutcome tool_error(const AppError& e) { return tool_error(e.display()); }

namespace {
ToolOutcome bad_arguments(const std::string& why) {
  return {ToolOutcome::Kind::BadArguments, 0, fmt::format("failed to deserialize parameters: {}", why)};
}
}  // namespace

// `name` and `arguments` are borrowed, so the caller keeps them until the task has ended. The
// bodies get records of their own by move and do not depend on the JSON.
Task<ToolOutcome> call_tool(std::string_view name, const Json& arguments, std::shared_ptr<SshState> ssh,
                            CallContext context) {
  // -32602 is JSON-RPC's code for invalid parameters. This test comes first because the last
  // branch below takes any name that is left over.
  if (!is_tool(name)) co_return ToolOutcome{ToolOutcome::Kind::Error, -32602, "tool not found"};
  if (name == kListSessions) co_return co_await list_ssh_sessions(std::move(ssh));
  // Each body task is named before it is awaited: g++ 12 destroys a temporary inside a
  // co_await expression twice.
  if (name == kRunCommand) {
    auto args = read_run_command(arguments);
    if (!args) co_return bad_arguments(args.error());
    auto run = run_ssh_command(std::move(*args), std::move(ssh), std::move(context));
    co_return co_await std::move(run);
  }
  if (name == kWriteFile) {
    auto args = read_write_file(arguments);
    if (!args) co_return bad_arguments(args.error());
    auto write = write_remote_file(std::move(*args), std::move(ssh), std::move(context));
    co_return co_await std::move(write);
  }
  // Just the two path tools remain. A name added to is_tool without a branch of its own would end
  // up here and run as list_remote_directory. Neither body is given the call context, so progress
  // and the server's stop flag do not reach them.
  auto args = read_file_path(arguments);
  if (!args) co_return bad_arguments(args.error());
  auto body = name == kReadFile ? read_remote_file(std::move(*args), std::move(ssh))
                                : list_remote_directory(std::move(*args), std::move(ssh));
  co_return co_await std::move(body);
}

namespace {
std::atomic<std::int64_t> g_progress_interval_ms{0};  // 0: the real interval
}  // namespace

// Any stored value that is not above zero means the real interval, so a test that sets zero
// milliseconds gets 5 s as well.
std::chrono::steady_clock::duration progress_interval() {
  auto t = g_progress_interval_ms.load();
  return t > 0 ? std::chrono::steady_clock::duration(std::chrono::milliseconds(t))
               : std::chrono::steady_clock::duration(kProgressInterval);
}

void set_progress_interval_for_tests(std::optional<std::chrono::milliseconds> interval) {
  g_progress_interval_ms = interval ? interval->count() : 0;
}

// Waits before it reports, so an approval answered within the first interval sends no progress; at
// 5 s, a wait of 12 s reports twice, at 5 and at 10. `context` and the text behind `message` are
// borrowed and must outlive the task.
Task<void> keep_reporting(const CallContext& context, std::string_view message) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Read anew each round, so a changed interval takes hold once the current wait is over.
    timer.expires_after(progress_interval());
    // as_tuple hands a cancelled wait back as an error code and not as an exception, so the loop
    // ends with a plain return.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    context.report_progress(message);
  }
}

Task<AppResult<void>> ask_with_progress(McpState& state, const SnapshotEntry& entry, std::string host,
                                        std::string tool, std::string detail, std::vector<std::string> context_lines,
                                        const CallContext& context) {
  using namespace asio::experimental::awaitable_operators;
  auto asked = request_approval(state, entry.connection_id, entry.name, std::move(host), std::move(tool),
                                std::move(detail), std::move(context_lines), kApprovalWait, context.server_stopped);
  // With no progress callback there is nobody to tell, so the approval is awaited alone, without a
  // timer.
  if (!context.progress) co_return co_await std::move(asked);
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  auto reporting = keep_reporting(context, kApprovalProgressText);
  // The first task to finish cancels the other. A refusal is a value, not an exception, so it wins
  // the race just as an approval does and reaches the caller through index 0.
  auto raced = co_await (std::move(asked) || std::move(reporting));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  // keep_reporting returns only when its timer wait fails, so this point means the wait was broken
  // off, not answered. It has to be an error: success here would let the action go ahead without
  // approval.
  co_return unexpected(AppError::other("The approval ended without an answer."));
}

// Looks the share up by the connection id resolved earlier, not by `argument`, which serves the
// error text alone. A rename during the wait therefore cannot lead to another machine. The copy is
// made under the lock and carries the present mode, which may differ from entry.mode.
Task<AppResult<SharedSession>> share_now(McpState& state, const SnapshotEntry& entry, const std::string& argument) {
  auto sessions = co_await state.sessions.read();
  auto it = sessions->find(entry.connection_id);
  if (it == sessions->end() || !it->second) co_return unexpected(AppError::other(no_shared_session_text(argument)));
  co_return *it->second;
}

OrderedJson tool_result(const ToolOutcome& outcome) {
  OrderedJson item = OrderedJson::object();
  item["type"] = "text";
  item["text"] = outcome.text;
  OrderedJson r = OrderedJson::object();
  r["content"] = OrderedJson::array({item});
  // A failed reading is answered as a tool result with the reason in its text; this flag tells it
  // from ordinary output.
  r["isError"] = outcome.kind == ToolOutcome::Kind::BadArguments;
  return r;
}

}  // namespace hv::mcp
