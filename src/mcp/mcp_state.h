// McpState: the assistant bridge's shared sessions, pending approvals and server slot,
// reachable process-wide through global_mcp_state once the set-up hook has published it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "lib/app_handle.h"
#include "lib/json_reader.h"
#include "lib/runtime.h"
#include "lib/secure_buffer.h"
#include "lib/state.h"

namespace hv {

// How far the assistant may act on a shared session.
enum class ShareMode { ReadOnly, Ask, Auto };
std::string_view share_mode_text(ShareMode m);

namespace jr {
template <>
struct Reader<ShareMode> {
  static Expected<ShareMode, std::string> read(const Json& v);
};
}  // namespace jr

// One session the user shares with the assistant, as the web UI named it.
struct SharedSession {
  std::string name;
  ShareMode mode = ShareMode::Ask;
};

struct PendingApproval;  // mcp/approvals.h
namespace mcp {
class McpHttpServer;
}

// The running server, as the slot holds it. The token is the one `mcp_start` received, white
// space included; the server keeps its own copy for the bearer check.
struct McpServer {
  SecureString token;
  std::uint16_t port = 0;
  std::shared_ptr<mcp::McpHttpServer> http;
};

struct McpState {
  static std::shared_ptr<McpState> create() { return std::make_shared<McpState>(); }

  Locked<std::unordered_map<std::string, std::shared_ptr<SharedSession>>> sessions;  // by connectionId
  // The approvals that wait for the user, by id. A plain mutex, held only for one insert or
  // removal, so that the end of a share can refuse its approvals from code that cannot wait.
  struct PendingApprovals {
    std::mutex mu;
    std::unordered_map<std::uint64_t, std::shared_ptr<PendingApproval>> waiting;
  } approvals;
  std::atomic<std::uint64_t> approval_counter{0};  // the next id; never reset
  OnceSlot<AppHandle> app_handle;
  Locked<std::shared_ptr<McpServer>> server;
  // Starts and stops run one at a time, so at most one server runs and its handle is in the slot.
  AsyncMutex lifecycle;
};

// Stops the running server, if any, and refuses every approval still waiting.
Task<> stop_server(McpState& state);

OnceSlot<McpState>& global_mcp_state();

// Stores the application handle in the state (first store wins) and publishes the state in
// global_mcp_state.
void set_app_handle(std::shared_ptr<McpState> state, std::shared_ptr<AppHandle> handle);

// Stops sharing a connection whose session has ended; does nothing before the state is
// published.
Task<> withdraw_closed_session(const std::string& connection_id);

// Registers `withdraw_closed_session` for every connection end the SSH core announces.
class ConnectionEndHooks;
void withdraw_on_connection_end(ConnectionEndHooks& hooks);

}  // namespace hv
