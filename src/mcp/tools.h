// The assistant's tools: the catalogue with its constant input schemas, the reading of each
// tool's arguments, the frame every body works in, and the session list.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/encoding.h"
#include "lib/app_error.h"
#include "lib/json.h"
#include "lib/runtime.h"
#include "mcp/mcp_state.h"

namespace hv {
struct SshState;
struct SshConnection;
}  // namespace hv

namespace hv::mcp {

// `run_ssh_command`'s arguments.
struct RunCommand {
  std::string session;
  std::string command;
  std::optional<std::string> cwd;
};
// `read_remote_file`'s and `list_remote_directory`'s.
struct FilePath {
  std::string session;
  std::string path;
};
// `write_remote_file`'s.
struct WriteFile {
  std::string session;
  std::string path;
  std::string content;
};

// The longest `path` the file tools take, in bytes: one SFTP request holds it with room to
// spare, as far as any server is concerned.
inline constexpr std::size_t kMaxRemotePathBytes = 32768;

// Each reads a call's `arguments` (an empty object when the call had none), or says what
// did not match. Texts the approval window shows or a server takes as a path refuse NUL and
// the direction overrides, and a `path` longer than kMaxRemotePathBytes is refused before
// anything is sent; `content` may hold anything.
Expected<RunCommand, std::string> read_run_command(const Json& arguments);
Expected<FilePath, std::string> read_file_path(const Json& arguments);
Expected<WriteFile, std::string> read_write_file(const Json& arguments);

// The result of tools/list: the five definitions sorted by name.
const OrderedJson& tools_list_result();
bool is_tool(std::string_view name);

// ---- the frame ----

struct SnapshotEntry {
  std::string connection_id;
  std::string name;
  ShareMode mode;
};

AppResult<std::shared_ptr<McpState>> current_mcp_state();
Task<std::vector<SnapshotEntry>> shared_sessions_snapshot(McpState& state);
Task<AppResult<SnapshotEntry>> resolve_shared_session(McpState& state, const std::string& session);
Task<AppResult<std::shared_ptr<SshConnection>>> connection_for_tool(McpState& state, SshState* ssh,
                                                                    const std::string& connection_id);
std::string cap_tool_output(std::string text);
// The resolver's text for a name or id that no shared session answers to.
std::string no_shared_session_text(const std::string& session);
using hv::quote_shell_arg;  // lib/encoding.h

// What a tool call ends with: a text (the tool result), a failed reading (a result marked as
// an error), or a JSON-RPC error.
struct ToolOutcome {
  enum class Kind { Text, BadArguments, Error } kind = Kind::Text;
  int code = 0;
  std::string text;
};

// A tool body's failure: the JSON-RPC internal error (-32603) with the sentence the user reads.
ToolOutcome tool_error(std::string text);
ToolOutcome tool_error(const AppError& e);

// What a tool body knows of the request that called it.
struct CallContext {
  std::string mcp_session;  // the MCP session the call belongs to
  // Sends notifications/progress on the call's stream, each with a greater progress value;
  // empty when the request carried no progress token. Callable from any thread.
  std::function<void(std::string_view message)> progress;
  // Set once the server the call came through has stopped: its approvals are refused.
  std::shared_ptr<const std::atomic<bool>> server_stopped;
  void report_progress(std::string_view message) const {
    if (progress) progress(message);
  }
};

// ---- waiting in a tool body ----

inline constexpr std::chrono::seconds kProgressInterval{5};
constexpr std::string_view kApprovalProgressText = "Waiting for the user's approval.";

// How often a waiting call tells a client that asked for progress that it still waits.
std::chrono::steady_clock::duration progress_interval();
// For tests: another interval in place of 5 s; none restores it.
void set_progress_interval_for_tests(std::optional<std::chrono::milliseconds> interval);

// Reports `message` at every interval until cancelled (the wait it accompanies has ended).
Task<void> keep_reporting(const CallContext& context, std::string_view message);

// The user's approval of one action on a shared session, telling a client that asked for
// progress, at every interval, that the call waits.
Task<AppResult<void>> ask_with_progress(McpState& state, const SnapshotEntry& entry, std::string host,
                                        std::string tool, std::string detail, std::vector<std::string> context_lines,
                                        const CallContext& context);

// The share as it stands now, after a wait begun on an earlier look at it; the resolver's
// text when it has gone.
Task<AppResult<SharedSession>> share_now(McpState& state, const SnapshotEntry& entry, const std::string& argument);

// Runs one tools/call; `ssh` is the registry the server was started with.
Task<ToolOutcome> call_tool(std::string_view name, const Json& arguments, std::shared_ptr<SshState> ssh,
                            CallContext context = {});

// The tool result or JSON-RPC error of an outcome.
OrderedJson tool_result(const ToolOutcome& outcome);

}  // namespace hv::mcp
