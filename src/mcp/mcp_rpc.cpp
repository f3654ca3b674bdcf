/*
 * Turns one POST body into one RpcReply. handle_post parses and checks the message, opens a
 * session for initialize, and wants a known session for other messages before it answers them or
 * passes a tools/call to handle_tool_call. That coroutine registers the call in the SessionTable
 * under the JSON text of its id, runs the tool with a cancellation slot and unregisters it on the
 * way out. A cancellation arrives as a separate POST and finds the running call through the same
 * key.
 */
#include "mcp/mcp_rpc.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "lib/json_reader.h"
#include "mcp/mcp_handler.h"

namespace hv::mcp {

std::string dump_for_client(const OrderedJson& v) {
  return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

RpcEndpoint::RpcEndpoint(std::shared_ptr<SshState> ssh, std::shared_ptr<const std::atomic<bool>> server_stopped)
    : ssh_(std::move(ssh)), server_stopped_(std::move(server_stopped)) {}

namespace {

// A request id as the key of its call: its JSON text, invalid bytes replaced.
std::string call_key(const Json& id) { return id.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

RpcReply json_reply(RpcReply::Kind kind, const OrderedJson& v) {
  RpcReply r;
  r.kind = kind;
  r.body = dump_for_client(v);
  return r;
}

}  // namespace

Task<RpcReply> RpcEndpoint::handle_post(std::string_view body, std::optional<std::string_view> session_header,
                                        std::optional<std::string_view> version_header, ProgressSink progress) {
  using enum RpcReply::Kind;
  auto parsed = jr::parse(body);
  if (!parsed) co_return json_reply(Malformed, rpc_error(nullptr, -32700, "Parse error"));
  // From here on msg belongs to this coroutine's frame; id points into it and handle_tool_call
  // takes references to it, so it must stay in place until the reply is ready.
  Json msg = jr::without_duplicate_marks(std::move(*parsed));
  if (msg.is_array())
    co_return json_reply(Malformed, rpc_error(nullptr, -32600, "Invalid Request: batches are not supported"));
  if (!msg.is_object()) co_return json_reply(Malformed, rpc_error(nullptr, -32600, "Invalid Request"));
  // An absent version header is accepted; one that is present but unknown is refused, even on
  // initialize.
  if (version_header && !is_known_version(*version_header))
    co_return json_reply(
        Malformed, rpc_error(nullptr, -32000, fmt::format("Bad Request: Unsupported protocol version: {}", *version_header)));

  auto method_it = msg.find("method");
  // An id that is present but null still counts as an id here.
  const Json* id = msg.contains("id") ? &msg.at("id") : nullptr;
  if (id && method_it != msg.end() && !method_it->is_string())
    co_return json_reply(Malformed, rpc_error(nullptr, -32600, "Invalid Request"));
  // A request needs both an id and a string method. An id without a method is a response, and a
  // method without an id is a notification; both take the non-request path below.
  bool is_request = method_it != msg.end() && method_it->is_string() && id;
  std::string method = method_it != msg.end() && method_it->is_string() ? method_it->get<std::string>() : "";
  Json params = msg.contains("params") ? msg.at("params") : Json::object();

  // Handled before the session header is looked at, since the client has no session yet. An
  // initialize without an id is not a request and falls through to the session check.
  if (is_request && method == "initialize") {
    std::string requested;
    if (params.is_object() && params.contains("protocolVersion") && params.at("protocolVersion").is_string())
      requested = params.at("protocolVersion").get<std::string>();
    auto version = negotiate_version(requested);
    auto [opened, sid] = sessions_.open(version);
    // Full means that the table is at its limit and every session in it has a call running, so
    // none could be dropped to make room.
    if (opened == SessionTable::Opened::Full)
      co_return json_reply(Busy, rpc_error(id, -32000, "Too many sessions are busy; try again when one has finished."));
    RpcReply r = json_reply(Answer, rpc_result(*id, server_info(version)));
    r.session_id = sid;
    co_return r;
  }

  if (!session_header)
    co_return json_reply(Malformed, rpc_error(nullptr, -32000, "Bad Request: Mcp-Session-Id header is required"));
  std::string session(*session_header);
  // Besides checking that the session exists, this marks it as just used, which moves it to the
  // back of the queue for eviction by SessionTable::open.
  if (!sessions_.touch(session)) co_return json_reply(UnknownSession, rpc_error(nullptr, -32001, "Session not found"));

  if (!is_request) {
    // A notification or a response: taken, never answered.
    if (method == "notifications/cancelled" && params.is_object() && params.contains("requestId"))
      sessions_.cancel_call(session, call_key(params.at("requestId")));
    RpcReply r;
    r.kind = Accepted;
    co_return r;
  }

  if (method == "tools/list") co_return json_reply(Answer, rpc_result(*id, tools_list_result()));
  if (method == "tools/call") co_return co_await handle_tool_call(*id, params, session, std::move(progress));
  RpcError error;
  // When there is no immediate result, the error filled in by the call is sent. It is still an
  // Answer, because the message was well formed and its id can be echoed.
  if (auto result = immediate_result(method, params, error)) co_return json_reply(Answer, rpc_result(*id, *result));
  co_return json_reply(Answer, rpc_error(id, error.code, error.message));
}

namespace {

std::mutex& call_hook_mutex() {
  static std::mutex mu;
  return mu;
}
// Read or replaced only with call_hook_mutex held.
CallTestHook& call_hook_slot() {
  static CallTestHook hook;
  return hook;
}

// The progress token of a call, when its params carry one (a string or a number).
std::optional<OrderedJson> progress_token(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return std::nullopt;
  auto token = meta->find("progressToken");
  if (token == meta->end() || !(token->is_string() || token->is_number())) return std::nullopt;
  return OrderedJson(*token);
}

// Numbers each report on the call's executor, so the numbers rise in the order the sink sees
// them whichever threads reported.
std::function<void(std::string_view)> progress_reporter(asio::any_io_executor ex, OrderedJson token,
                                                        ProgressSink sink) {
  // Shared by every copy of the reporter and by its posted handlers. It is raised in the handler,
  // not at the time of the report, so the first notification carries 1.
  auto count = std::make_shared<std::uint64_t>(0);
  auto shared_token = std::make_shared<const OrderedJson>(std::move(token));
  auto shared_sink = std::make_shared<const ProgressSink>(std::move(sink));
  return [ex = std::move(ex), count, shared_token, shared_sink](std::string_view message) {
    // The text is copied because the handler may run after the caller's view has gone.
    asio::post(ex, [count, shared_token, shared_sink, text = std::string(message)] {
      OrderedJson params = OrderedJson::object();
      params["progressToken"] = *shared_token;
      params["progress"] = ++*count;
      params["message"] = text;
      OrderedJson note = OrderedJson::object();
      note["jsonrpc"] = "2.0";
      note["method"] = "notifications/progress";
      note["params"] = std::move(params);
      (*shared_sink)(note);
    });
  };
}

}  // namespace

void set_call_test_hook(CallTestHook hook) {
  std::lock_guard lk(call_hook_mutex());
  call_hook_slot() = std::move(hook);
}

Task<RpcReply> RpcEndpoint::handle_tool_call(const Json& id, const Json& params, const std::string& session,
                                             ProgressSink progress) {
  RpcReply reply;
  reply.kind = RpcReply::Kind::ToolAnswer;
  std::string name;
  Json arguments = Json::object();
  if (params.is_object()) {
    if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
    if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) arguments = *it;
  }
  // fetch_add returns the count before this call: with 31 running the new one sees 31 and goes on,
  // while with 32 running it sees 32 and is refused. Adding first keeps two callers from both
  // taking the last place. Until CallDone exists, each early return has to give the place back
  // itself.
  if (tool_calls_.fetch_add(1) >= kMaxToolCalls) {
    tool_calls_.fetch_sub(1);
    reply.body = dump_for_client(
        rpc_error(&id, -32603, "Too many tool calls are in progress; try again when one has finished."));
    co_return reply;
  }
  auto ex = co_await asio::this_coro::executor;
  std::string call_id = call_key(id);
  auto begun = sessions_.begin_call(session, call_id, ex);
  if (!begun) {
    tool_calls_.fetch_sub(1);
    // Not a duplicate means that the session went away after handle_post touched it, so the call
    // is treated like a cancelled one.
    if (!begun.duplicate) {
      reply.kind = RpcReply::Kind::Withheld;
      co_return reply;
    }
    // The running call keeps its id: its cancellation and the session's end must still
    // reach it.
    reply.body = dump_for_client(rpc_error(&id, -32600, "Invalid Request: a call with this id is still in progress"));
    co_return reply;
  }
  auto call = begun.call;
  // Unregisters the call and frees its place however the coroutine ends, by return or by
  // exception. It holds references, so session and call_id must outlive it; call_id is declared
  // earlier in this frame and session lives in the awaiting handle_post.
  struct CallDone {
    RpcEndpoint* server;
    const std::string& session;
    const std::string& call_id;
    const CallCancel* call;
    ~CallDone() {
      server->sessions_.end_call(session, call_id, call);
      server->tool_calls_.fetch_sub(1);
    }
  } done{this, session, call_id, call.get()};
  CallContext context;
  context.mcp_session = session;
  context.server_stopped = server_stopped_;
  if (progress) {
    if (auto token = progress_token(params)) context.progress = progress_reporter(ex, std::move(*token), std::move(progress));
  }
  // The hook is kept until the call ends: its task may refer to it.
  CallTestHook hook;
  {
    // Copied under the lock and run without it, so a hook may take as long as it likes.
    std::lock_guard lk(call_hook_mutex());
    hook = call_hook_slot();
  }
  std::optional<Task<ToolOutcome>> hooked;
  // The hook gets a copy of the context, because the original is still needed for the real tool
  // when the hook returns no task.
  if (hook) hooked = hook(name, context);
  auto body = hooked ? std::move(*hooked) : call_tool(name, arguments, ssh_, std::move(context));
  // The tool runs as a coroutine of its own so that the call's signal can be bound to it alone.
  // as_tuple delivers an exception as the first value instead of throwing it here.
  auto [failure, outcome] = co_await asio::co_spawn(
      ex, std::move(body), asio::bind_cancellation_slot(call->signal.slot(), asio::as_tuple(asio::use_awaitable)));
  // Checked before the failure, since a cancelled tool commonly ends with an error. A result that
  // was finished despite the cancellation is withheld too.
  if (call->cancelled) {
    reply.kind = RpcReply::Kind::Withheld;
    co_return reply;
  }
  if (failure) {
    // Stays as the message when what was thrown is not a std::exception.
    std::string what = "The tool call ended unexpectedly.";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    outcome = ToolOutcome{ToolOutcome::Kind::Error, -32603, what};
  }
  // Only the Error kind becomes a JSON-RPC error; other outcomes are sent as a result shaped by
  // tool_result.
  if (outcome.kind == ToolOutcome::Kind::Error) reply.body = dump_for_client(rpc_error(&id, outcome.code, outcome.text));
  else reply.body = dump_for_client(rpc_result(id, tool_result(outcome)));
  co_return reply;
}

RpcReply RpcEndpoint::handle_post_here(std::string_view body, std::optional<std::string_view> session_header,
                                       std::optional<std::string_view> version_header) {
  asio::io_context io;
  RpcReply reply;
  std::exception_ptr failure;
  // Capturing by reference works because io.run() below returns only after this handler has run,
  // while the locals still exist. An exception is carried out of the loop and rethrown to the
  // caller.
  asio::co_spawn(io, handle_post(body, session_header, version_header), [&](std::exception_ptr e, RpcReply r) {
    failure = e;
    reply = std::move(r);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return reply;
}

}  // namespace hv::mcp
