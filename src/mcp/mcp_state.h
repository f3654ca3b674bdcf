// McpState: the assistant bridge's shared sessions, pending approvals and server slot,
// reachable process-wide through global_mcp_state once the set-up hook has published it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "lib/app_handle.h"
#include "lib/runtime.h"
#include "lib/state.h"

namespace hv {

struct SharedSession;
struct PendingApproval;
struct McpServer;

struct McpState {
  static std::shared_ptr<McpState> create() { return std::make_shared<McpState>(); }

  Locked<std::unordered_map<std::string, std::shared_ptr<SharedSession>>> sessions;  // by connectionId
  Locked<std::unordered_map<std::uint64_t, std::shared_ptr<PendingApproval>>> approvals;
  std::atomic<std::uint64_t> approval_counter{0};
  OnceSlot<AppHandle> app_handle;
  Locked<std::shared_ptr<McpServer>> server;
};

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
