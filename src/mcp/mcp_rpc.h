// The JSON-RPC side of the MCP endpoint: what one POST body is answered with, by method,
// within the sessions of its server; the tool calls with their progress and cancellation.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.h"
#include "lib/runtime.h"
#include "mcp/mcp_sessions.h"
#include "mcp/tools.h"

namespace hv {
struct SshState;
}

namespace hv::mcp {

inline constexpr std::size_t kMaxToolCalls = 32;

// What the JSON-RPC layer makes of one POST body, in the protocol's terms; the transport
// chooses the status and the framing by its kind.
struct RpcReply {
  enum class Kind {
    Answer,          // the response to a request
    ToolAnswer,      // the response to a tools/call, which goes out as an event
    Accepted,        // a notification or a response: taken, never answered
    Withheld,        // a cancelled call: no response at all
    Malformed,       // a message that cannot be taken (not JSON, a batch, an unknown version, no session)
    UnknownSession,  // the session it names has ended or never was
    Busy,            // no session could be opened
  } kind = Kind::Answer;
  std::optional<std::string> session_id;  // set by initialize
  std::string body;                       // the message for the client; empty for Accepted and Withheld
};

// Writes a JSON value for the assistant; invalid UTF-8 from a server is replaced, never thrown on.
std::string dump_for_client(const OrderedJson& v);

// Where a tools/call that carries a progress token sends its notifications/progress
// messages. Runs on the executor the call was handled on, in the order they were reported.
using ProgressSink = std::function<void(const OrderedJson& notification)>;

// For tests: when set, a tools/call whose name it takes (it returns a task) runs that task in
// place of the tool, with the call's context: a call that lasts, reports progress or waits
// for its cancellation, whatever the tools' bodies are.
using CallTestHook = std::function<std::optional<Task<ToolOutcome>>(std::string_view name, CallContext context)>;
void set_call_test_hook(CallTestHook hook);

// The JSON-RPC handling of one server: its sessions and its tool calls in progress.
class RpcEndpoint {
 public:
  // `server_stopped` is the server's flag, which the tool calls' approvals look at.
  RpcEndpoint(std::shared_ptr<SshState> ssh, std::shared_ptr<const std::atomic<bool>> server_stopped = nullptr);

  // The answer to one POST body. A tools/call with a progress token reports through
  // `progress` when one is given.
  Task<RpcReply> handle_post(std::string_view body, std::optional<std::string_view> session_header,
                             std::optional<std::string_view> version_header, ProgressSink progress = {});
  // The same, run to its end on a private loop of the calling thread (for the fuzz target).
  RpcReply handle_post_here(std::string_view body, std::optional<std::string_view> session_header,
                            std::optional<std::string_view> version_header);

  SessionTable& sessions() { return sessions_; }

 private:
  Task<RpcReply> handle_tool_call(const Json& id, const Json& params, const std::string& session,
                                  ProgressSink progress);

  std::shared_ptr<SshState> ssh_;
  std::shared_ptr<const std::atomic<bool>> server_stopped_;
  std::atomic<std::size_t> tool_calls_{0};
  SessionTable sessions_;
};

}  // namespace hv::mcp
