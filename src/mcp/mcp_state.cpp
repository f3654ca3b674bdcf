#include "mcp/mcp_state.h"

#include "mcp/commands.h"
#include "lib/encoding.h"
#include "lib/secure_buffer.h"
#include "ssh/connection_end.h"

namespace hv {

OnceSlot<McpState>& global_mcp_state() {
  static OnceSlot<McpState> slot;
  return slot;
}

void set_app_handle(std::shared_ptr<McpState> state, std::shared_ptr<AppHandle> handle) {
  if (!state) return;
  state->app_handle.set(std::move(handle));
  global_mcp_state().set(std::move(state));
}

Task<> withdraw_closed_session(const std::string& connection_id) {
  auto state = global_mcp_state().get();
  if (!state) co_return;
  auto sessions = co_await state->sessions.write();
  sessions->erase(connection_id);
}

void withdraw_on_connection_end(ConnectionEndHooks& hooks) {
  hooks.add([](const std::string& connection_id) { return withdraw_closed_session(connection_id); });
}

void register_mcp_commands(CommandRegistry& reg) {
  // A new bearer token: 32 random bytes, URL-safe Base64 without padding (43 characters).
  reg.add_async("mcp_generate_token", [](CommandContext&) -> Task<CommandOutcome> {
    std::uint8_t raw[32];
    random_bytes(raw);
    Json token = base64_encode(std::span<const std::uint8_t>(raw, 32), B64::UrlUnpadded);
    wipe(raw, sizeof raw);
    co_return token;
  });
}

}  // namespace hv
