// The assistant bridge's commands: sharing sessions, the status, and the server's start and stop.
#include "mcp/commands.h"

#include <algorithm>

#include "lib/app.h"
#include "lib/encoding.h"
#include "lib/secure_buffer.h"
#include "mcp/approvals.h"
#include "mcp/mcp_http.h"
#include "mcp/mcp_state.h"
#include "mcp/token_rules.h"
#include "ssh/ssh_state.h"

namespace hv {

namespace {

McpState& mcp_of(CommandContext& ctx) { return ctx.app.states().get<McpState>(); }

Task<CommandOutcome> start(CommandContext& ctx) {
  HV_CO_ARG(port, std::uint16_t, "port");
  HV_CO_ARG(token, SecureString, "token");
  struct WipeToken {
    SecureString& s;
    ~WipeToken() { wipe(s); }
  } wipe_token{token};
  if (auto refusal = mcp::token_refusal(token)) co_return answer_error(AppError::other(std::string(*refusal)));
  auto state = ctx.app.states().shared<McpState>();
  auto turn = co_await state->lifecycle.lock();
  co_await stop_server(*state);
  auto listened = mcp::McpHttpServer::listen(port, secure_copy(token), ctx.app.states().shared<SshState>());
  if (!listened) co_return answer_error(listened.error());
  auto server = std::make_shared<McpServer>();
  server->token = secure_copy(token);
  server->port = (*listened)->port();
  server->http = *listened;
  {
    auto slot = co_await state->server.write();
    *slot = server;
  }
  // A serve task that ends on its own takes its handle out of the slot, so the status never
  // reports a server that no longer listens. It starts only once the slot holds the handle:
  // a loop that ended at once would otherwise leave its dead server there.
  std::weak_ptr<McpState> weak_state = state;
  std::weak_ptr<McpServer> weak_server = server;
  server->http->start([weak_state, weak_server] {
    Runtime::global().spawn([weak_state, weak_server]() -> Task<> {
      auto st = weak_state.lock();
      if (!st) co_return;
      auto ended = weak_server.lock();
      {
        auto slot = co_await st->server.write();
        if (!*slot || *slot != ended) co_return;
        slot->reset();
      }
      // Its kept-alive connections must not go on serving the old token.
      if (ended->http) ended->http->stop();
    });
  });
  co_return OrderedJson(server->port);
}

}  // namespace

void register_mcp_commands(CommandRegistry& reg) {
  reg.add_async("mcp_expose", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(connection_id, std::string, "connectionId");
    HV_CO_ARG(name, std::string, "name");
    HV_CO_ARG(mode, ShareMode, "mode");
    auto session = std::make_shared<SharedSession>(SharedSession{std::move(name), mode});
    {
      auto sessions = co_await mcp_of(ctx).sessions.write();
      (*sessions)[connection_id] = std::move(session);
    }
    // What the user allowed no longer stands once the share forbids it.
    if (mode == ShareMode::ReadOnly) refuse_approvals_for(mcp_of(ctx), connection_id);
    co_return OrderedJson(nullptr);
  });
  reg.add_async("mcp_withdraw", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(connection_id, std::string, "connectionId");
    {
      auto sessions = co_await mcp_of(ctx).sessions.write();
      sessions->erase(connection_id);
    }
    refuse_approvals_for(mcp_of(ctx), connection_id);
    co_return OrderedJson(nullptr);
  });
  // The user's answer in the approval window. An id nobody waits for (never issued, already
  // answered, timed out) changes nothing.
  reg.add_async("mcp_decide", [](CommandContext& ctx) -> Task<CommandOutcome> {
    HV_CO_ARG(id, std::uint64_t, "id");
    HV_CO_ARG(allowed, bool, "allowed");
    mcp::decide_approval(mcp_of(ctx), id, allowed);
    co_return OrderedJson(nullptr);
  });
  reg.add_async("mcp_status", [](CommandContext& ctx) -> Task<CommandOutcome> {
    auto& state = mcp_of(ctx);
    auto slot = co_await state.server.read();
    auto sessions = co_await state.sessions.read();
    OrderedJson status = OrderedJson::object();
    status["running"] = *slot != nullptr;
    status["port"] = *slot ? OrderedJson((*slot)->port) : OrderedJson(nullptr);
    status["exposed"] = sessions->size();
    co_return status;
  });
  reg.add_async("mcp_start", [](CommandContext& ctx) -> Task<CommandOutcome> { return start(ctx); });
  reg.add_async("mcp_stop", [](CommandContext& ctx) -> Task<CommandOutcome> {
    auto state = ctx.app.states().shared<McpState>();
    auto turn = co_await state->lifecycle.lock();
    co_await stop_server(*state);
    co_return OrderedJson(nullptr);
  });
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
