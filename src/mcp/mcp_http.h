// The MCP endpoint: the streamable-HTTP transport on Boost.Beast, listening on 127.0.0.1
// only, behind the bearer, Host and Origin checks, with the MCP sessions it opens.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/app_error.h"
#include "lib/json.h"
#include "lib/runtime.h"
#include "lib/secure_buffer.h"
#include "mcp/tools.h"

namespace hv {
struct SshState;
}

namespace hv::mcp {

inline constexpr std::size_t kBodyLimit = 32u << 20;
inline constexpr std::size_t kHeaderLimit = 8u << 10;
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::size_t kMaxSessions = 64;
inline constexpr std::size_t kMaxToolCalls = 32;
inline constexpr auto kHeaderTimeout = std::chrono::seconds(10);
inline constexpr auto kBodyTimeout = std::chrono::seconds(60);
inline constexpr auto kIdleTimeout = std::chrono::seconds(120);

// What the header checks decide about one request before its body is read.
struct HeaderRefusal {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  bool challenge = false;  // a 401 names the scheme it wants
};

// A header as the checks see it: the first value of each field, absent when not sent.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
};

bool is_mcp_path(std::string_view target);
bool bearer_matches(std::string_view authorization, std::string_view token);
bool host_admitted(std::string_view host);
bool origin_admitted(std::string_view origin);
// The path test, then the bearer, Host and Origin checks, in that order; nothing when the
// request may go on to the MCP handling.
std::optional<HeaderRefusal> check_head(const RequestHead& head, std::string_view token);

// The cancellation of one tool call in progress. The signal is emitted on the call's own
// executor, where its operations wait.
struct CallCancel : std::enable_shared_from_this<CallCancel> {
  explicit CallCancel(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::any_io_executor ex;
  asio::cancellation_signal signal;
  std::atomic<bool> cancelled{false};
  void cancel();
};

// One MCP session: its calls in progress, cancelled by notifications/cancelled or DELETE.
struct McpSession {
  std::string id;
  std::string protocol_version;
  std::uint64_t last_used = 0;
  std::unordered_map<std::string, std::shared_ptr<CallCancel>> calls;  // by the request id's JSON text
};

// The sessions of one server, least recently used first to go.
class SessionTable {
 public:
  enum class Opened { Ok, Full };
  // Opens a session; at the limit the least recently used one without calls in progress
  // ends, and when every one is busy nothing is opened.
  std::pair<Opened, std::string> open(std::string protocol_version);
  bool touch(const std::string& id);
  // Ends a session and cancels its calls; false when there was none.
  bool close(const std::string& id);
  // A call of the session begins / ends; nothing when the session has gone.
  std::shared_ptr<CallCancel> begin_call(const std::string& session, const std::string& call_id,
                                         asio::any_io_executor ex);
  void end_call(const std::string& session, const std::string& call_id);
  // Cancels one call in progress; unknown ids are ignored.
  void cancel_call(const std::string& session, const std::string& call_id);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, McpSession> sessions_;
  std::uint64_t clock_ = 0;
};

// The answer of the JSON-RPC layer to one POST.
struct RpcReply {
  unsigned status = 200;
  bool event_stream = false;  // tools/call answers as server-sent events
  std::optional<std::string> session_id;  // set by initialize
  std::string body;                       // empty for 202
  bool no_answer = false;                 // a cancelled call: the stream closes without a response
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

// The listener and its connections.
class McpHttpServer : public std::enable_shared_from_this<McpHttpServer> {
 public:
  // Binds 127.0.0.1:port, failing with "Cannot listen on 127.0.0.1:{}: {}" or Io.
  // `ssh` is the connection registry the tools look sessions up in.
  static AppResult<std::shared_ptr<McpHttpServer>> listen(std::uint16_t port, SecureString token,
                                                          std::shared_ptr<SshState> ssh);
  // A server without a listener, for driving handle_post alone (the fuzz target).
  static std::shared_ptr<McpHttpServer> unbound(SecureString token, std::shared_ptr<SshState> ssh = nullptr);
  ~McpHttpServer();

  std::uint16_t port() const { return port_; }
  // Starts accepting; `on_end` runs once when the accept loop has ended, by stop or error.
  void start(std::function<void()> on_end);
  // Closes the listener before it returns; idle connections close at once, responses in
  // progress finish, and no further request is read on any connection.
  void stop();
  bool stopped() const { return stopped_.load(); }
  // For tests: makes the listener fail under the accept loop (as a listener that the system
  // took away would), so that the loop ends with an error.
  void break_listener_for_tests();

  // The JSON-RPC handling of one POST body (also the fuzz target's entry). A tools/call with
  // a progress token reports through `progress` when one is given.
  Task<RpcReply> handle_post(std::string_view body, std::optional<std::string_view> session_header,
                             std::optional<std::string_view> version_header, ProgressSink progress = {});

  // The same, run to its end on a private loop of the calling thread (for the fuzz target).
  RpcReply handle_post_here(std::string_view body, std::optional<std::string_view> session_header,
                            std::optional<std::string_view> version_header);

  SessionTable& sessions() { return sessions_; }

  struct Connection;

 private:
  McpHttpServer(asio::any_io_executor ex, SecureString token, std::shared_ptr<SshState> ssh);
  Task<RpcReply> handle_tool_call(const Json& id, const Json& params, const std::string& session,
                                  ProgressSink progress);
  void do_accept();
  void on_accept(const boost::system::error_code& ec, asio::ip::tcp::socket socket);
  void finish_accepting();
  void connection_ended(Connection* c);
  Task<> serve(std::shared_ptr<Connection> c);

  asio::any_io_executor ex_;
  SecureString token_;
  std::shared_ptr<SshState> ssh_;
  std::uint16_t port_ = 0;
  std::mutex mu_;  // the acceptor, the connection list and the accept state
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer pause_timer_;
  std::vector<std::weak_ptr<Connection>> connections_;
  bool accept_waiting_for_room_ = false;
  bool accept_ended_ = false;
  std::function<void()> on_end_;
  std::atomic<bool> stopped_{false};
  std::atomic<std::size_t> tool_calls_{0};
  SessionTable sessions_;
};

}  // namespace hv::mcp
