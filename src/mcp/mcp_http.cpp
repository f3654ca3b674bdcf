#include "mcp/mcp_http.h"

#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <limits>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace hv::mcp {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct ConnectionLink {
  explicit ConnectionLink(asio::any_io_executor s) : strand(s), room(s) {}
  asio::any_io_executor strand;
  beast::tcp_stream* stream = nullptr;  // the coroutine's own, while it runs
  bool idle = true;                     // waits for the first bytes of a request
  bool header_seen = false;             // its first header is complete
  bool dropped = false;                 // closed by the server before its coroutine began
  asio::steady_timer room;              // cancelled when it may be served, or the server stops
  bool served = false;                  // among the served connections; under the server's lock
};

struct McpHttpServer::Listener {
  Listener(asio::any_io_executor ex) : acceptor(ex), pause(ex) {}
  tcp::acceptor acceptor;
  asio::steady_timer pause;
  bool waiting_for_room = false;  // the loop waits for a served connection to end
  bool ended = false;
};

namespace {

// ---- writing a response ----

// A whole response as the connection writes it: every answer but the event stream's pieces
// goes through `write_response`.
struct Response {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  bool keep_alive = false;
  bool challenge = false;  // WWW-Authenticate: Bearer
  bool event_stream = false;
  std::optional<std::string> session_id;
};

Response refusal_response(const HeaderRefusal& r) {
  Response res;
  res.status = r.status;
  res.content_type = r.content_type;
  res.body = r.body;
  res.challenge = r.challenge;
  return res;
}

std::string sse_event(std::string_view json) {
  std::string e;
  e.reserve(json.size() + 23);
  e += "event: message\ndata: ";
  e += json;
  e += "\n\n";
  return e;
}

// False when the write failed.
Task<bool> write_response(beast::tcp_stream& stream, Response r) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
  res.keep_alive(r.keep_alive);
  if (r.session_id) res.set("Mcp-Session-Id", *r.session_id);
  if (r.challenge) res.set(http::field::www_authenticate, "Bearer");
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  if (r.event_stream) res.set(http::field::cache_control, "no-cache");
  res.body() = std::move(r.body);
  res.prepare_payload();
  stream.expires_after(kBodyTimeout);
  auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  (void)n;
  stream.expires_never();
  co_return !ec;
}

// The response a JSON-RPC reply is written as, when it is not streamed.
Response rpc_response(RpcReply reply, bool keep_alive) {
  using Kind = RpcReply::Kind;
  Response res;
  switch (reply.kind) {
    case Kind::Accepted: res.status = 202; break;
    case Kind::Malformed: res.status = 400; break;
    case Kind::UnknownSession: res.status = 404; break;
    case Kind::Busy: res.status = 503; break;
    case Kind::Answer:
    case Kind::ToolAnswer:
    case Kind::Withheld: res.status = 200; break;
  }
  res.keep_alive = keep_alive;
  res.session_id = std::move(reply.session_id);
  if (!reply.body.empty()) {
    if (reply.kind == Kind::ToolAnswer) {
      res.event_stream = true;
      res.content_type = "text/event-stream";
      res.body = sse_event(reply.body);
    } else {
      res.content_type = "application/json";
      res.body = std::move(reply.body);
    }
  }
  return res;
}

// The progress events of one POST while its call runs, written by a writer task of their
// own while the connection waits for the reply. Touched on the connection's strand only;
// the stream is the connection's, reached through its link while the connection runs.
struct EventStream : std::enable_shared_from_this<EventStream> {
  EventStream(std::shared_ptr<ConnectionLink> l, bool keep)
      : link(std::move(l)), keep_alive(keep), drained(link->strand) {}
  void push(std::string event);
  std::shared_ptr<ConnectionLink> link;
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
  head.keep_alive(keep_alive);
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
  while (!x->events.empty() && !x->broken && x->link->stream) {
    auto& stream = *x->link->stream;
    if (!x->streaming) {
      auto [hec] = co_await write_stream_head(stream, x->keep_alive);
      x->streaming = true;
      if (hec) {
        x->broken = true;
        break;
      }
    }
    if (!x->link->stream) break;
    stream.expires_after(kBodyTimeout);
    auto [ec, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(x->events.front())),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (x->link->stream) stream.expires_never();
    x->events.pop_front();
    if (ec) x->broken = true;
  }
  if (!x->link->stream) x->broken = true;
  x->events.clear();
  x->writing = false;
  x->drained.cancel();
}

void EventStream::push(std::string event) {
  if (done || broken) return;
  events.push_back(std::move(event));
  if (writing) return;
  writing = true;
  asio::co_spawn(link->strand, drain_events(shared_from_this()), [](std::exception_ptr) {});
}

// The request buffers: every copy of a header, the bearer token's included, is wiped when
// its memory goes back.
using WipingChars = WipingAllocator<char>;
using RequestBuffer = beast::basic_flat_buffer<WipingChars>;
using HeadParser = http::request_parser<http::empty_body, WipingChars>;
using BodyParser = http::request_parser<http::string_body, WipingChars>;
using Fields = http::basic_fields<WipingChars>;

// A header read that failed because of what the peer sent, as opposed to the connection's
// end or its time running out: it is answered with 400.
bool malformed_header(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more &&
         ec != http::error::header_limit;
}

std::optional<std::string_view> field_of(const http::request_header<Fields>& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return it->value();
}

// ---- one connection ----

// Serves one connection until it ends. The coroutine owns its stream and its server from
// its creation: nothing the listener does afterwards can free either under it.
Task<> serve_connection(std::shared_ptr<McpHttpServer> server, beast::tcp_stream stream,
                        std::shared_ptr<ConnectionLink> link) {
  struct Ended {
    McpHttpServer& server;
    const std::shared_ptr<ConnectionLink>& link;
    beast::tcp_stream& stream;
    ~Ended() {
      link->stream = nullptr;
      boost::system::error_code ignored;
      stream.socket().close(ignored);
      server.connection_ended(link);
    }
  } ended{*server, link, stream};
  link->stream = &stream;
  if (link->dropped) co_return;

  RequestBuffer buffer;
  for (;;) {
    const bool first = !link->header_seen;
    link->idle = true;
    if (server->stopped()) co_return;
    if (buffer.size() == 0) {
      stream.expires_after(first ? std::chrono::steady_clock::duration(kFirstByteTimeout)
                                 : std::chrono::steady_clock::duration(kIdleTimeout));
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) co_return;
      buffer.commit(n);
    }
    link->idle = false;
    if (server->stopped()) co_return;

    HeadParser head_parser;
    head_parser.header_limit(kHeaderLimit);
    // The body's size is judged after the checks, so that a refused request never learns it.
    head_parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(kHeaderTimeout);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, head_parser, asio::as_tuple(asio::use_awaitable));
    (void)hn;
    if (hec) {
      if (hec == http::error::header_limit) {
        Response res;
        res.status = 431;
        co_await write_response(stream, std::move(res));
      } else if (malformed_header(hec)) {
        co_await write_response(stream, refusal_response(malformed_request()));
      }
      co_return;
    }
    if (first) {
      // Its turn among the served connections: at the limit it waits for one to end, as
      // it would have waited to be accepted.
      link->header_seen = true;
      while (!server->header_complete(link) && !server->stopped()) {
        link->room.expires_at(asio::steady_timer::time_point::max());
        co_await link->room.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    if (server->stopped()) co_return;
    const auto& req = head_parser.get();

    RequestHead head;
    head.method = req.method_string();
    head.target = req.target();
    head.authorization = field_of(req, http::field::authorization);
    head.host = field_of(req, http::field::host);
    head.origin = field_of(req, http::field::origin);
    head.version = req.version();
    head.host_count = static_cast<unsigned>(req.count(http::field::host));
    head.length_and_chunked = req.count(http::field::content_length) && req.count(http::field::transfer_encoding);

    // A refused request is answered and its connection ends: its body is never read.
    auto refusal = check_head(head, server->token());
    if (!refusal && req.method() != http::verb::post && req.method() != http::verb::delete_)
      refusal = HeaderRefusal{405, "text/plain; charset=utf-8", "Method Not Allowed", false};
    if (!refusal && req.method() == http::verb::delete_ && req.find("Mcp-Session-Id") == req.end())
      refusal = HeaderRefusal{400, "text/plain; charset=utf-8", "Bad Request: Mcp-Session-Id header is required", false};
    if (!refusal && req.method() == http::verb::post) {
      if (auto length = head_parser.content_length(); length && *length > kBodyLimit)
        refusal = HeaderRefusal{413, "text/plain; charset=utf-8", "Payload Too Large", false};
    }
    if (refusal) {
      co_await write_response(stream, refusal_response(*refusal));
      co_return;
    }
    if (req.method() == http::verb::delete_) {
      Response res;
      res.status = server->sessions().close(std::string(req.find("Mcp-Session-Id")->value())) ? 200 : 404;
      co_await write_response(stream, std::move(res));
      co_return;
    }
    if (auto expect = field_of(req, http::field::expect); expect && beast::iequals(*expect, "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      stream.expires_after(kBodyTimeout);
      auto [cec, cn] = co_await http::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
      (void)cn;
      if (cec) co_return;
    }

    BodyParser parser(std::move(head_parser));
    parser.body_limit(kBodyLimit);
    stream.expires_after(kBodyTimeout);
    auto [bec, bn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)bn;
    if (bec == http::error::body_limit) {
      co_await write_response(stream, refusal_response(HeaderRefusal{413, "text/plain; charset=utf-8",
                                                                     "Payload Too Large", false}));
      co_return;
    }
    if (bec) co_return;
    stream.expires_never();
    auto request = parser.release();
    bool keep_alive = request.keep_alive();

    std::optional<std::string_view> session_header, version_header;
    if (auto it = request.find("Mcp-Session-Id"); it != request.end()) session_header = it->value();
    if (auto it = request.find("MCP-Protocol-Version"); it != request.end()) version_header = it->value();
    // Progress events go out as they come, in a chunked event stream whose header the first
    // one sends; a call that reports nothing is answered in one piece below. Progress that
    // comes once the call has ended is dropped: the response is the last event.
    auto events = std::make_shared<EventStream>(link, keep_alive && !server->stopped());
    ProgressSink sink = [weak = std::weak_ptr<EventStream>(events)](const OrderedJson& note) {
      if (auto x = weak.lock()) x->push(sse_event(dump_for_client(note)));
    };
    auto reply = co_await server->handle_post(request.body(), session_header, version_header, std::move(sink));
    events->done = true;
    while (events->writing) {
      events->drained.expires_at(asio::steady_timer::time_point::max());
      co_await events->drained.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (events->broken) co_return;
    if (events->streaming) {
      // A cancelled call ends its stream without a response; the connection stays usable.
      stream.expires_after(kBodyTimeout);
      if (reply.kind != RpcReply::Kind::Withheld) {
        auto last = sse_event(reply.body);
        auto [fec, fn] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(last)),
                                                    asio::as_tuple(asio::use_awaitable));
        (void)fn;
        if (fec) co_return;
      }
      auto [lec, ln] = co_await asio::async_write(stream, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
      (void)ln;
      stream.expires_never();
      if (lec || !events->keep_alive) co_return;
      continue;
    }
    if (reply.kind == RpcReply::Kind::Withheld) co_return;
    keep_alive = keep_alive && !server->stopped();
    if (!co_await write_response(stream, rpc_response(std::move(reply), keep_alive)) || !keep_alive) co_return;
  }
}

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

// ---- the listener ----

McpHttpServer::McpHttpServer(asio::any_io_executor ex, SecureString token, std::shared_ptr<SshState> ssh)
    : ex_(ex), token_(std::move(token)), rpc_(std::move(ssh), stopped_) {}

McpHttpServer::~McpHttpServer() = default;

namespace {

// Opens, binds and listens on one address; the error of the step that failed.
boost::system::error_code open_listener(tcp::acceptor& a, const tcp::endpoint& ep) {
  boost::system::error_code ec;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ep.address().is_v6()) a.set_option(asio::ip::v6_only(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    a.close(ignored);
  }
  return ec;
}

// The machine has no IPv6 loopback (no IPv6 at all, or ::1 not configured), as opposed to
// a port that another program holds there.
bool no_ipv6_loopback(const boost::system::error_code& ec) {
  return ec == asio::error::address_family_not_supported || ec == asio::error::operation_not_supported ||
         ec == boost::system::errc::address_not_available || ec == boost::system::errc::protocol_not_supported;
}

constexpr int kPortChoices = 16;  // ports the system chose, tried until [::1] has one free too

}  // namespace

AppResult<std::shared_ptr<McpHttpServer>> McpHttpServer::listen(std::uint16_t port, SecureString token,
                                                                 std::shared_ptr<SshState> ssh) {
  auto ex = Runtime::global().executor();
  std::shared_ptr<McpHttpServer> self(new McpHttpServer(ex, std::move(token), std::move(ssh)));
  // The loopback port is held on both families: a client that goes to "localhost" may try
  // ::1 first, and a program that held [::1] at our port would receive its bearer token.
  for (int attempt = 0;; ++attempt) {
    auto v4 = std::make_unique<Listener>(ex);
    if (auto ec = open_listener(v4->acceptor, tcp::endpoint(asio::ip::address_v4::loopback(), port)))
      return unexpected(AppError::other(fmt::format("Cannot listen on 127.0.0.1:{}: {}", port, ec.message())));
    boost::system::error_code ec;
    auto local = v4->acceptor.local_endpoint(ec);
    if (ec) return unexpected(AppError::io(ec));
    auto v6 = std::make_unique<Listener>(ex);
    auto v6_ec = open_listener(v6->acceptor, tcp::endpoint(asio::ip::address_v6::loopback(), local.port()));
    if (v6_ec && !no_ipv6_loopback(v6_ec)) {
      if (port == 0 && v6_ec == asio::error::address_in_use && attempt + 1 < kPortChoices) continue;
      return unexpected(
          AppError::other(fmt::format("Cannot listen on [::1]:{}: {}", local.port(), v6_ec.message())));
    }
    self->port_ = local.port();
    self->listeners_.push_back(std::move(v4));
    if (!v6_ec) self->listeners_.push_back(std::move(v6));
    return self;
  }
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
  if (listeners_.empty()) {
    finish_accepting();
    return;
  }
  for (auto& l : listeners_) do_accept(*l);
}

bool McpHttpServer::loop_ended_locked(Listener& l) {
  if (l.ended) return false;
  l.ended = true;
  for (auto& other : listeners_)
    if (!other->ended) return false;
  return true;
}

void McpHttpServer::do_accept(Listener& l) {
  std::unique_lock lk(mu_);
  if (stopped_->load() || !l.acceptor.is_open()) {
    bool last = loop_ended_locked(l);
    lk.unlock();
    if (last) finish_accepting();
    return;
  }
  if (served_.size() >= kMaxConnections) {
    l.waiting_for_room = true;
    return;
  }
  auto self = shared_from_this();
  l.acceptor.async_accept(asio::make_strand(ex_), [self, &l](const boost::system::error_code& ec, tcp::socket s) {
    self->on_accept(l, ec, std::move(s));
  });
}

void McpHttpServer::break_listener_for_tests() {
  std::lock_guard lk(mu_);
  // A shut-down listener stays open but accepts nothing: its pending accept fails with EINVAL.
  for (auto& l : listeners_)
    if (l->acceptor.is_open()) ::shutdown(l->acceptor.native_handle(), SHUT_RDWR);
}

void McpHttpServer::on_accept(Listener& l, const boost::system::error_code& ec, tcp::socket socket) {
  if (stopped_->load() || ec == asio::error::operation_aborted) {
    bool last = false;
    {
      std::lock_guard lk(mu_);
      last = loop_ended_locked(l);
    }
    if (last) finish_accepting();
    return;
  }
  if (ec && listener_unusable(ec)) {
    // The listener itself has failed: waiting would only spin. Give the port back and end,
    // on every address, so that the slot no longer shows a server that nothing answers for.
    bool last = false;
    {
      std::lock_guard lk(mu_);
      boost::system::error_code ignored;
      for (auto& other : listeners_) {
        other->acceptor.close(ignored);
        other->pause.cancel();
        // A loop that waits for room has no accept pending that would end it.
        if (std::exchange(other->waiting_for_room, false)) last = loop_ended_locked(*other) || last;
      }
      last = loop_ended_locked(l) || last;
    }
    if (last) finish_accepting();
    return;
  }
  if (ec) {
    // Out of descriptors, or a connection that failed before it was taken: pause briefly
    // and go on.
    auto self = shared_from_this();
    std::lock_guard lk(mu_);
    l.pause.expires_after(ec == asio::error::no_descriptors ? 100ms : 10ms);
    l.pause.async_wait([self, &l](const boost::system::error_code&) { self->do_accept(l); });
    return;
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto link = std::make_shared<ConnectionLink>(socket.get_executor());
  std::shared_ptr<ConnectionLink> dropped;
  {
    std::lock_guard lk(mu_);
    if (waiting_.size() >= kMaxWaitingConnections) {
      dropped = std::move(waiting_.front());
      waiting_.pop_front();
    }
    waiting_.push_back(link);
  }
  if (dropped) {
    asio::post(dropped->strand, [dropped] {
      dropped->dropped = true;
      if (dropped->stream && !dropped->header_seen) dropped->stream->socket().close();
    });
  }
  auto strand = link->strand;
  asio::co_spawn(strand, serve_connection(shared_from_this(), beast::tcp_stream(std::move(socket)), std::move(link)),
                 [](std::exception_ptr) {});
  do_accept(l);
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

bool McpHttpServer::header_complete(const std::shared_ptr<ConnectionLink>& link) {
  std::lock_guard lk(mu_);
  if (link->served) return true;
  if (auto it = std::find(waiting_.begin(), waiting_.end(), link); it != waiting_.end()) waiting_.erase(it);
  if (served_.size() >= kMaxConnections) {
    if (std::find(turns_.begin(), turns_.end(), link) == turns_.end()) turns_.push_back(link);
    return false;
  }
  link->served = true;
  served_.push_back(link);
  return true;
}

void McpHttpServer::connection_ended(const std::shared_ptr<ConnectionLink>& link) {
  std::vector<Listener*> resume;
  std::shared_ptr<ConnectionLink> next;
  {
    std::lock_guard lk(mu_);
    if (auto it = std::find(waiting_.begin(), waiting_.end(), link); it != waiting_.end()) waiting_.erase(it);
    if (auto it = std::find(turns_.begin(), turns_.end(), link); it != turns_.end()) turns_.erase(it);
    if (auto it = std::find(served_.begin(), served_.end(), link); it != served_.end()) {
      *it = std::move(served_.back());
      served_.pop_back();
    }
    if (!turns_.empty() && served_.size() < kMaxConnections) {
      // The room goes to the connection that has waited longest for it.
      next = std::move(turns_.front());
      turns_.pop_front();
      next->served = true;
      served_.push_back(next);
    } else {
      for (auto& l : listeners_)
        if (std::exchange(l->waiting_for_room, false)) resume.push_back(l.get());
    }
  }
  if (next) asio::post(next->strand, [next] { next->room.cancel(); });
  for (auto* l : resume) do_accept(*l);
}

void McpHttpServer::stop() {
  std::vector<std::shared_ptr<ConnectionLink>> open;
  bool last = false;
  {
    std::lock_guard lk(mu_);
    if (stopped_->exchange(true)) return;
    boost::system::error_code ignored;
    for (auto& l : listeners_) {
      l->acceptor.close(ignored);
      l->pause.cancel();
      // A loop that waits for room has no accept pending that would end it.
      if (std::exchange(l->waiting_for_room, false)) last = loop_ended_locked(*l) || last;
    }
    open.assign(waiting_.begin(), waiting_.end());
    open.insert(open.end(), turns_.begin(), turns_.end());
    open.insert(open.end(), served_.begin(), served_.end());
  }
  if (last) finish_accepting();
  for (auto& link : open) {
    asio::post(link->strand, [link] {
      if (link->stream && link->idle) link->stream->socket().close();
      link->room.cancel();
    });
  }
  // The sessions stay until the server goes: calls in progress finish and answer.
}

}  // namespace hv::mcp
