/*
 * Publishes one McpState for the process and undoes what it shares: a single session when its
 * connection ends, or the whole server on a stop. Both paths take the shared entry out under its
 * async lock first and refuse the waiting approvals after the lock is released. Share modes become
 * text here and are read back from the same three spellings.
 */
#include "mcp/mcp_state.h"

#include <fmt/format.h>

#include "mcp/approvals.h"
#include "mcp/mcp_http.h"
#include "ssh/connection_end.h"

namespace hv {

OnceSlot<McpState>& global_mcp_state() {
  static OnceSlot<McpState> slot;
  return slot;
}

void set_app_handle(std::shared_ptr<McpState> state, std::shared_ptr<AppHandle> handle) {
  if (!state) return;
  state->app_handle.set(std::move(handle));
  // Published last, so code that finds the state through this slot finds the handle already
  // stored.
  global_mcp_state().set(std::move(state));
}

Task<> withdraw_closed_session(const std::string& connection_id) {
  auto state = global_mcp_state().get();
  if (!state) co_return;
  {
    auto sessions = co_await state->sessions.write();
    sessions->erase(connection_id);
  }
  mcp::refuse_approvals_for(*state, connection_id);
}

std::string_view share_mode_text(ShareMode m) {
  switch (m) {
    case ShareMode::ReadOnly: return "read-only";
    case ShareMode::Ask: return "ask";
    case ShareMode::Auto: return "auto";
  }
  return "ask";
}

namespace jr {
Expected<ShareMode, std::string> Reader<ShareMode>::read(const Json& v) {
  if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
  const auto& text = v.get_ref<const std::string&>();
  if (text == "read-only") return ShareMode::ReadOnly;
  if (text == "ask") return ShareMode::Ask;
  if (text == "auto") return ShareMode::Auto;
  return unexpected(fmt::format("unknown variant `{}`, expected one of `read-only`, `ask`, `auto`", text));
}
}  // namespace jr

Task<> stop_server(McpState& state) {
  std::shared_ptr<McpServer> server;
  {
    auto slot = co_await state.server.write();
    // Emptied under the lock, so of two overlapping stops one gets the server and the other
    // returns below.
    server = std::exchange(*slot, nullptr);
  }
  if (!server) co_return;
  if (server->http) server->http->stop();
  mcp::refuse_every_approval(state);
  wipe(server->token);
}

void withdraw_on_connection_end(ConnectionEndHooks& hooks) {
  hooks.add([](const std::string& connection_id) { return withdraw_closed_session(connection_id); });
}

}  // namespace hv
