#include "mcp/mcp_http.h"

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cerrno>

#include <deque>
#include <limits>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "lib/encoding.h"
#include "lib/json_reader.h"
#include "mcp/mcp_handler.h"
#include "mcp/tools.h"

namespace hv::mcp {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kBearerRefusal = "A valid bearer token is required.";

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "name" or "name:port" with a loopback name.
bool loopback_authority(std::string_view a) {
  std::string_view name = a;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return false;
    name = a.substr(0, close + 1);
    auto rest = a.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return false;
    return name == "[::1]";
  }
  auto colon = a.find(':');
  if (colon != std::string_view::npos) {
    name = a.substr(0, colon);
    if (!all_digits(a.substr(colon + 1))) return false;
  }
  return ascii_iequals(name, "localhost") || name == "127.0.0.1";
}

}  // namespace

bool is_mcp_path(std::string_view target) {
  auto q = target.find_first_of("?#");
  auto path = target.substr(0, q);
  return path == "/mcp" || path.starts_with("/mcp/");
}

bool bearer_matches(std::string_view authorization, std::string_view token) {
  for (char c : authorization) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization.starts_with(kScheme)) return false;
  auto credential = authorization.substr(kScheme.size());
  if (credential.size() != token.size()) return false;
  return CRYPTO_memcmp(credential.data(), token.data(), token.size()) == 0;
}

bool host_admitted(std::string_view host) { return loopback_authority(host); }

bool origin_admitted(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://")) rest = origin.substr(7);
  else if (origin.starts_with("https://")) rest = origin.substr(8);
  else return false;
  if (rest.ends_with("/")) rest.remove_suffix(1);
  return !rest.empty() && loopback_authority(rest);
}

std::optional<HeaderRefusal> check_head(const RequestHead& head, std::string_view token) {
  if (!is_mcp_path(head.target)) return HeaderRefusal{404, "text/plain; charset=utf-8", "Not Found", false};
  if (!head.authorization || !bearer_matches(*head.authorization, token))
    return HeaderRefusal{401, "text/plain; charset=utf-8", std::string(kBearerRefusal), true};
  if (!head.host || !host_admitted(*head.host))
    return HeaderRefusal{403, "text/plain; charset=utf-8", "Forbidden: Host header is not allowed", false};
  if (head.origin && !origin_admitted(*head.origin))
    return HeaderRefusal{403, "text/plain; charset=utf-8", "Forbidden: Origin header is not allowed", false};
  return std::nullopt;
}

std::string dump_for_client(const OrderedJson& v) {
  return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// ---- sessions ----

std::pair<SessionTable::Opened, std::string> SessionTable::open(std::string protocol_version) {
  std::uint8_t raw[32];
  random_bytes(raw);
  std::string id = base64_encode(std::span<const std::uint8_t>(raw, 32), B64::UrlUnpadded);
  std::lock_guard lk(mu_);
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->second.calls.empty() && (oldest == sessions_.end() || it->second.last_used < oldest->second.last_used))
        oldest = it;
    if (oldest == sessions_.end()) return {Opened::Full, {}};
    sessions_.erase(oldest);
  }
  McpSession s;
  s.id = id;
  s.protocol_version = std::move(protocol_version);
  s.last_used = ++clock_;
  sessions_.emplace(id, std::move(s));
  return {Opened::Ok, id};
}

bool SessionTable::touch(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  it->second.last_used = ++clock_;
  return true;
}

bool SessionTable::close(const std::string& id) {
  std::unordered_map<std::string, std::shared_ptr<CallCancel>> calls;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    calls = std::move(it->second.calls);
    sessions_.erase(it);
  }
  for (auto& [_, call] : calls) call->cancel();
  return true;
}

void CallCancel::cancel() {
  if (cancelled.exchange(true)) return;
  asio::post(ex, [self = shared_from_this()] { self->signal.emit(asio::cancellation_type::terminal); });
}

std::shared_ptr<CallCancel> SessionTable::begin_call(const std::string& session, const std::string& call_id,
                                                     asio::any_io_executor ex) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return nullptr;
  auto call = std::make_shared<CallCancel>(std::move(ex));
  it->second.calls[call_id] = call;
  return call;
}

void SessionTable::end_call(const std::string& session, const std::string& call_id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(session);
  if (it != sessions_.end()) it->second.calls.erase(call_id);
}

void SessionTable::cancel_call(const std::string& session, const std::string& call_id) {
  std::shared_ptr<CallCancel> call;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    auto c = it->second.calls.find(call_id);
    if (c == it->second.calls.end()) return;
    call = c->second;
  }
  call->cancel();
}

std::size_t SessionTable::size() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

// ---- the JSON-RPC layer ----

namespace {

// A request id as the key of its call: its JSON text, invalid bytes replaced.
std::string call_key(const Json& id) { return id.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

RpcReply json_reply(unsigned status, const OrderedJson& v) {
  RpcReply r;
  r.status = status;
  r.body = dump_for_client(v);
  return r;
}

}  // namespace

Task<RpcReply> McpHttpServer::handle_post(std::string_view body, std::optional<std::string_view> session_header,
                                          std::optional<std::string_view> version_header, ProgressSink progress) {
  auto parsed = jr::parse(body);
  if (!parsed) co_return json_reply(400, rpc_error(nullptr, -32700, "Parse error"));
  Json msg = jr::without_duplicate_marks(std::move(*parsed));
  if (msg.is_array()) co_return json_reply(400, rpc_error(nullptr, -32600, "Invalid Request: batches are not supported"));
  if (!msg.is_object()) co_return json_reply(400, rpc_error(nullptr, -32600, "Invalid Request"));
  if (version_header && !is_known_version(*version_header))
    co_return json_reply(400, rpc_error(nullptr, -32000,
                                        fmt::format("Bad Request: Unsupported protocol version: {}", *version_header)));

  auto method_it = msg.find("method");
  const Json* id = msg.contains("id") ? &msg.at("id") : nullptr;
  bool is_request = method_it != msg.end() && method_it->is_string() && id;
  std::string method = method_it != msg.end() && method_it->is_string() ? method_it->get<std::string>() : "";
  Json params = msg.contains("params") ? msg.at("params") : Json::object();

  if (is_request && method == "initialize") {
    std::string requested;
    if (params.is_object() && params.contains("protocolVersion") && params.at("protocolVersion").is_string())
      requested = params.at("protocolVersion").get<std::string>();
    auto version = negotiate_version(requested);
    auto [opened, sid] = sessions_.open(version);
    if (opened == SessionTable::Opened::Full)
      co_return json_reply(503, rpc_error(id, -32000, "Too many sessions are busy; try again when one has finished."));
    RpcReply r = json_reply(200, rpc_result(*id, server_info(version)));
    r.session_id = sid;
    co_return r;
  }

  if (!session_header)
    co_return json_reply(400, rpc_error(nullptr, -32000, "Bad Request: Mcp-Session-Id header is required"));
  std::string session(*session_header);
  if (!sessions_.touch(session)) co_return json_reply(404, rpc_error(nullptr, -32001, "Session not found"));

  if (!is_request) {
    // A notification or a response: taken, never answered.
    if (method == "notifications/cancelled" && params.is_object() && params.contains("requestId"))
      sessions_.cancel_call(session, call_key(params.at("requestId")));
    RpcReply r;
    r.status = 202;
    co_return r;
  }

  if (method == "tools/list") co_return json_reply(200, rpc_result(*id, tools_list_result()));
  if (method == "tools/call") co_return co_await handle_tool_call(*id, params, session, std::move(progress));
  RpcError error;
  if (auto result = immediate_result(method, params, error)) co_return json_reply(200, rpc_result(*id, *result));
  co_return json_reply(200, rpc_error(id, error.code, error.message));
}

namespace {

std::mutex& call_hook_mutex() {
  static std::mutex mu;
  return mu;
}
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
  auto count = std::make_shared<std::uint64_t>(0);
  auto shared_token = std::make_shared<const OrderedJson>(std::move(token));
  auto shared_sink = std::make_shared<const ProgressSink>(std::move(sink));
  return [ex = std::move(ex), count, shared_token, shared_sink](std::string_view message) {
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

Task<RpcReply> McpHttpServer::handle_tool_call(const Json& id, const Json& params, const std::string& session,
                                               ProgressSink progress) {
  RpcReply reply;
  reply.event_stream = true;
  std::string name;
  Json arguments = Json::object();
  if (params.is_object()) {
    if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
    if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) arguments = *it;
  }
  if (tool_calls_.fetch_add(1) >= kMaxToolCalls) {
    tool_calls_.fetch_sub(1);
    reply.body = dump_for_client(
        rpc_error(&id, -32603, "Too many tool calls are in progress; try again when one has finished."));
    co_return reply;
  }
  struct CallDone {
    McpHttpServer* server;
    const std::string& session;
    std::string call_id;
    ~CallDone() {
      server->sessions_.end_call(session, call_id);
      server->tool_calls_.fetch_sub(1);
    }
  } done{this, session, call_key(id)};
  auto ex = co_await asio::this_coro::executor;
  auto call = sessions_.begin_call(session, done.call_id, ex);
  if (!call) {
    reply.no_answer = true;
    co_return reply;
  }
  CallContext context;
  context.mcp_session = session;
  if (progress) {
    if (auto token = progress_token(params)) context.progress = progress_reporter(ex, std::move(*token), std::move(progress));
  }
  // The hook is kept until the call ends: its task may refer to it.
  CallTestHook hook;
  {
    std::lock_guard lk(call_hook_mutex());
    hook = call_hook_slot();
  }
  std::optional<Task<ToolOutcome>> hooked;
  if (hook) hooked = hook(name, context);
  auto body = hooked ? std::move(*hooked) : call_tool(name, arguments, ssh_, std::move(context));
  auto [failure, outcome] = co_await asio::co_spawn(
      ex, std::move(body), asio::bind_cancellation_slot(call->signal.slot(), asio::as_tuple(asio::use_awaitable)));
  if (call->cancelled) {
    reply.no_answer = true;
    co_return reply;
  }
  if (failure) {
    std::string what = "The tool call ended unexpectedly.";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    outcome = ToolOutcome{ToolOutcome::Kind::Error, -32603, what};
  }
  if (outcome.kind == ToolOutcome::Kind::Error) reply.body = dump_for_client(rpc_error(&id, outcome.code, outcome.text));
  else reply.body = dump_for_client(rpc_result(id, tool_result(outcome)));
  co_return reply;
}

RpcReply McpHttpServer::handle_post_here(std::string_view body, std::optional<std::string_view> session_header,
                                         std::optional<std::string_view> version_header) {
  asio::io_context io;
  RpcReply reply;
  std::exception_ptr failure;
  asio::co_spawn(io, handle_post(body, session_header, version_header), [&](std::exception_ptr e, RpcReply r) {
    failure = e;
    reply = std::move(r);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return reply;
}

// ---- the listener and its connections ----

struct McpHttpServer::Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool idle = true;  // touched on the connection's strand only
};

McpHttpServer::McpHttpServer(asio::any_io_executor ex, SecureString token, std::shared_ptr<SshState> ssh)
    : ex_(ex), token_(std::move(token)), ssh_(std::move(ssh)), acceptor_(ex), pause_timer_(ex) {}

McpHttpServer::~McpHttpServer() = default;

AppResult<std::shared_ptr<McpHttpServer>> McpHttpServer::listen(std::uint16_t port, SecureString token,
                                                                 std::shared_ptr<SshState> ssh) {
  auto ex = Runtime::global().executor();
  std::shared_ptr<McpHttpServer> self(new McpHttpServer(ex, std::move(token), std::move(ssh)));
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  auto fail = [&](const boost::system::error_code& e) {
    return unexpected(AppError::other(fmt::format("Cannot listen on 127.0.0.1:{}: {}", port, e.message())));
  };
  self->acceptor_.open(ep.protocol(), ec);
  if (ec) return fail(ec);
  self->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail(ec);
  self->acceptor_.bind(ep, ec);
  if (ec) return fail(ec);
  self->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  auto local = self->acceptor_.local_endpoint(ec);
  if (ec) return unexpected(AppError::io(ec));
  self->port_ = local.port();
  return self;
}

std::shared_ptr<McpHttpServer> McpHttpServer::unbound(SecureString token, std::shared_ptr<SshState> ssh) {
  return std::shared_ptr<McpHttpServer>(
      new McpHttpServer(Runtime::global().executor(), std::move(token), std::move(ssh)));
}

void McpHttpServer::start(std::function<void()> on_end) {
  {
    std::lock_guard lk(mu_);
    on_end_ = std::move(on_end);
  }
  do_accept();
}

void McpHttpServer::do_accept() {
  std::unique_lock lk(mu_);
  if (stopped_ || !acceptor_.is_open()) {
    lk.unlock();
    finish_accepting();
    return;
  }
  std::size_t live = 0;
  for (auto& w : connections_)
    if (!w.expired()) ++live;
  if (live >= kMaxConnections) {
    accept_waiting_for_room_ = true;
    return;
  }
  auto self = shared_from_this();
  acceptor_.async_accept(asio::make_strand(ex_), [self](const boost::system::error_code& ec, tcp::socket s) {
    self->on_accept(ec, std::move(s));
  });
}

namespace {

// Errors of the listening socket itself, as opposed to those of one connection or of the
// process's descriptor limits, which pass.
bool listener_unusable(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EFAULT:
      return true;
    default:
      return false;
  }
}

}  // namespace

void McpHttpServer::break_listener_for_tests() {
  std::lock_guard lk(mu_);
  // A shut-down listener stays open but accepts nothing: its pending accept fails with EINVAL.
  if (acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
}

void McpHttpServer::on_accept(const boost::system::error_code& ec, tcp::socket socket) {
  if (stopped_ || ec == asio::error::operation_aborted) {
    finish_accepting();
    return;
  }
  if (ec && listener_unusable(ec)) {
    // The listener itself has failed: waiting would only spin. Give the port back and end,
    // so that the slot no longer shows a server that nothing answers for.
    {
      std::lock_guard lk(mu_);
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    }
    finish_accepting();
    return;
  }
  if (ec) {
    // Out of descriptors, or a connection that failed before it was taken: pause briefly
    // and go on.
    auto self = shared_from_this();
    std::lock_guard lk(mu_);
    pause_timer_.expires_after(ec == asio::error::no_descriptors ? 100ms : 10ms);
    pause_timer_.async_wait([self](const boost::system::error_code&) { self->do_accept(); });
    return;
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto c = std::make_shared<Connection>(std::move(socket));
  {
    std::lock_guard lk(mu_);
    std::erase_if(connections_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
    connections_.push_back(c);
  }
  auto self = shared_from_this();
  asio::co_spawn(c->stream.get_executor(), serve(c), [](std::exception_ptr) {});
  do_accept();
}

void McpHttpServer::finish_accepting() {
  std::function<void()> done;
  {
    std::lock_guard lk(mu_);
    if (accept_ended_) return;
    accept_ended_ = true;
    done = std::move(on_end_);
  }
  if (done) done();
}

void McpHttpServer::connection_ended(Connection*) {
  bool resume = false;
  {
    std::lock_guard lk(mu_);
    std::erase_if(connections_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
    resume = std::exchange(accept_waiting_for_room_, false);
  }
  if (resume) do_accept();
}

void McpHttpServer::stop() {
  std::vector<std::shared_ptr<Connection>> open;
  bool accept_pending = false;
  {
    std::lock_guard lk(mu_);
    if (stopped_.exchange(true)) return;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    pause_timer_.cancel();
    accept_pending = !accept_waiting_for_room_;
    accept_waiting_for_room_ = false;
    for (auto& w : connections_)
      if (auto c = w.lock()) open.push_back(std::move(c));
  }
  if (!accept_pending) finish_accepting();
  for (auto& c : open) {
    asio::post(c->stream.get_executor(), [c] {
      if (c->idle) c->stream.socket().close();
    });
  }
  // The sessions stay until the server goes: calls in progress finish and answer.
}

namespace {

template <class Body>
void set_common(http::response<Body>& res, bool keep_alive) {
  res.version(11);
  res.keep_alive(keep_alive);
}

std::string sse_event(std::string_view json) {
  std::string e;
  e.reserve(json.size() + 23);
  e += "event: message\ndata: ";
  e += json;
  e += "\n\n";
  return e;
}

// The progress events of one POST while its call runs, written by a writer task of their
// own while the serving task waits for the reply. Touched on the connection's strand only.
struct EventStream : std::enable_shared_from_this<EventStream> {
  EventStream(std::shared_ptr<McpHttpServer::Connection> conn, bool keep)
      : c(std::move(conn)), keep_alive(keep), drained(c->stream.get_executor()) {}
  void push(std::string event);
  std::shared_ptr<McpHttpServer::Connection> c;
  bool keep_alive;
  std::deque<std::string> events;
  bool done = false;       // the reply is there: later progress is dropped
  bool writing = false;    // the writer task runs
  bool streaming = false;  // the header is out
  bool broken = false;     // a write failed: the connection ends
  asio::steady_timer drained;  // cancelled when the writer stops
};

// The header of a streamed tools/call answer; its body follows in chunks.
Task<std::tuple<boost::system::error_code>> write_stream_head(beast::tcp_stream& stream, bool keep_alive) {
  http::response<http::empty_body> head{http::status::ok, 11};
  set_common(head, keep_alive);
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  head.chunked(true);
  http::response_serializer<http::empty_body> sr{head};
  stream.expires_after(kBodyTimeout);
  auto [ec, n] = co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
  (void)n;
  stream.expires_never();
  co_return std::tuple{ec};
}

Task<> drain_events(std::shared_ptr<EventStream> x) {
  auto& stream = x->c->stream;
  while (!x->events.empty() && !x->broken) {
    if (!x->streaming) {
      auto [hec] = co_await write_stream_head(stream, x->keep_alive);
      x->streaming = true;
      if (hec) {
        x->broken = true;
        break;
      }
    }
    stream.expires_after(kBodyTimeout);
    auto [ec, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(x->events.front())),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    stream.expires_never();
    x->events.pop_front();
    if (ec) x->broken = true;
  }
  x->events.clear();
  x->writing = false;
  x->drained.cancel();
}

void EventStream::push(std::string event) {
  if (done || broken) return;
  events.push_back(std::move(event));
  if (writing) return;
  writing = true;
  asio::co_spawn(c->stream.get_executor(), drain_events(shared_from_this()), [](std::exception_ptr) {});
}

}  // namespace

Task<> McpHttpServer::serve(std::shared_ptr<Connection> c) {
  auto self = shared_from_this();
  struct Ended {
    McpHttpServer* server;
    Connection* c;
    ~Ended() {
      boost::system::error_code ignored;
      c->stream.socket().close(ignored);
      server->connection_ended(c);
    }
  } ended{this, c.get()};
  // The Ended guard holds raw pointers: keep the connection alive past it.
  auto keep = c;

  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    c->idle = true;
    if (stopped_) co_return;
    if (buffer.size() == 0) {
      c->stream.expires_after(first ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(kHeaderTimeout)
                                    : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kIdleTimeout));
      auto [ec, n] = co_await c->stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) co_return;
      buffer.commit(n);
    }
    c->idle = false;
    if (stopped_) co_return;
    first = false;

    http::request_parser<http::empty_body> head_parser;
    head_parser.header_limit(kHeaderLimit);
    // The body's size is judged after the checks, so that a refused request never learns it.
    head_parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    c->stream.expires_after(kHeaderTimeout);
    auto [hec, hn] = co_await http::async_read_header(c->stream, buffer, head_parser, asio::as_tuple(asio::use_awaitable));
    (void)hn;
    if (hec) {
      if (hec == http::error::header_limit) {
        http::response<http::string_body> res{http::status::request_header_fields_too_large, 11};
        set_common(res, false);
        res.prepare_payload();
        c->stream.expires_after(kHeaderTimeout);
        co_await http::async_write(c->stream, res, asio::as_tuple(asio::use_awaitable));
      }
      co_return;
    }
    if (stopped_) co_return;
    const auto& req = head_parser.get();

    RequestHead head;
    head.method = req.method_string();
    head.target = req.target();
    auto field = [&](http::field f) -> std::optional<std::string_view> {
      auto it = req.find(f);
      if (it == req.end()) return std::nullopt;
      return it->value();
    };
    head.authorization = field(http::field::authorization);
    head.host = field(http::field::host);
    head.origin = field(http::field::origin);

    // Answers and ends the connection: a refused request's body is never read.
    auto refuse = [&](const HeaderRefusal& r) -> Task<> {
      http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
      set_common(res, false);
      if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
      if (r.challenge) res.set(http::field::www_authenticate, "Bearer");
      res.body() = r.body;
      res.prepare_payload();
      c->stream.expires_after(kHeaderTimeout);
      co_await http::async_write(c->stream, res, asio::as_tuple(asio::use_awaitable));
    };

    if (auto refusal = check_head(head, token_)) {
      co_await refuse(*refusal);
      co_return;
    }
    if (req.method() == http::verb::get) {
      HeaderRefusal refusal{405, "text/plain; charset=utf-8", "Method Not Allowed", false};
      co_await refuse(refusal);
      co_return;
    }
    if (req.method() == http::verb::delete_) {
      auto it = req.find("Mcp-Session-Id");
      if (it == req.end()) {
        HeaderRefusal refusal{400, "text/plain; charset=utf-8", "Bad Request: Mcp-Session-Id header is required", false};
      co_await refuse(refusal);
        co_return;
      }
      bool closed = sessions_.close(std::string(it->value()));
      http::response<http::string_body> res{closed ? http::status::ok : http::status::not_found, 11};
      set_common(res, false);
      res.prepare_payload();
      co_await http::async_write(c->stream, res, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (req.method() != http::verb::post) {
      HeaderRefusal refusal{405, "text/plain; charset=utf-8", "Method Not Allowed", false};
      co_await refuse(refusal);
      co_return;
    }
    if (auto length = head_parser.content_length(); length && *length > kBodyLimit) {
      HeaderRefusal refusal{413, "text/plain; charset=utf-8", "Payload Too Large", false};
      co_await refuse(refusal);
      co_return;
    }
    if (auto expect = field(http::field::expect); expect && ascii_iequals(*expect, "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      co_await http::async_write(c->stream, cont, asio::as_tuple(asio::use_awaitable));
    }

    http::request_parser<http::string_body> parser(std::move(head_parser));
    parser.body_limit(kBodyLimit);
    c->stream.expires_after(kBodyTimeout);
    auto [bec, bn] = co_await http::async_read(c->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)bn;
    if (bec == http::error::body_limit) {
      HeaderRefusal refusal{413, "text/plain; charset=utf-8", "Payload Too Large", false};
      co_await refuse(refusal);
      co_return;
    }
    if (bec) co_return;
    c->stream.expires_never();
    auto request = parser.release();
    bool keep_alive = request.keep_alive();

    std::optional<std::string_view> session_header, version_header;
    if (auto it = request.find("Mcp-Session-Id"); it != request.end()) session_header = it->value();
    if (auto it = request.find("MCP-Protocol-Version"); it != request.end()) version_header = it->value();
    // Progress events go out as they come, in a chunked event stream whose header the first
    // one sends; a call that reports nothing is answered in one piece below. Progress that
    // comes once the call has ended is dropped: the response is the last event.
    auto events = std::make_shared<EventStream>(c, keep_alive && !stopped_);
    ProgressSink sink = [weak = std::weak_ptr<EventStream>(events)](const OrderedJson& note) {
      if (auto x = weak.lock()) x->push(sse_event(dump_for_client(note)));
    };
    auto reply = co_await handle_post(request.body(), session_header, version_header, std::move(sink));
    events->done = true;
    while (events->writing) {
      events->drained.expires_at(asio::steady_timer::time_point::max());
      co_await events->drained.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (events->broken) co_return;
    if (events->streaming) {
      // A cancelled call ends its stream without a response; the connection stays usable.
      c->stream.expires_after(kBodyTimeout);
      if (!reply.no_answer) {
        auto last = sse_event(reply.body);
        auto [fec, fn] = co_await asio::async_write(c->stream, http::make_chunk(asio::buffer(last)),
                                                    asio::as_tuple(asio::use_awaitable));
        (void)fn;
        if (fec) co_return;
      }
      auto [lec, ln] = co_await asio::async_write(c->stream, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
      (void)ln;
      if (lec || !events->keep_alive) co_return;
      continue;
    }
    if (reply.no_answer) co_return;

    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    set_common(res, keep_alive && !stopped_);
    if (reply.session_id) res.set("Mcp-Session-Id", *reply.session_id);
    if (!reply.body.empty()) {
      if (reply.event_stream) {
        res.set(http::field::content_type, "text/event-stream");
        res.set(http::field::cache_control, "no-cache");
        res.body() = sse_event(reply.body);
      } else {
        res.set(http::field::content_type, "application/json");
        res.body() = std::move(reply.body);
      }
    }
    res.prepare_payload();
    c->stream.expires_after(kBodyTimeout);
    auto [wec, wn] = co_await http::async_write(c->stream, res, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec || !res.keep_alive()) co_return;
  }
}

}  // namespace hv::mcp
