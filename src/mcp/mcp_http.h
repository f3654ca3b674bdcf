// The MCP endpoint: the streamable-HTTP transport on Boost.Beast, listening on the loopback
// port on 127.0.0.1 and [::1] (where the machine has an IPv6 loopback). Each connection is
// a coroutine that owns its stream and its server; the header checks (http_checks.h), the
// sessions (mcp_sessions.h) and the JSON-RPC answers (mcp_rpc.h) live in files of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/app_error.h"
#include "lib/runtime.h"
#include "lib/secure_buffer.h"
#include "mcp/http_checks.h"
#include "mcp/mcp_rpc.h"
#include "mcp/mcp_sessions.h"

namespace hv {
struct SshState;
}

namespace hv::mcp {

inline constexpr std::size_t kBodyLimit = 32u << 20;
inline constexpr std::size_t kHeaderLimit = 8u << 10;
// Connections that have presented a complete header (kept alive between requests).
inline constexpr std::size_t kMaxConnections = 64;
// Connections accepted whose first header is not complete yet; when one more comes, the
// oldest of them is dropped, so that they never keep a served connection out.
inline constexpr std::size_t kMaxWaitingConnections = 64;
inline constexpr auto kFirstByteTimeout = std::chrono::seconds(2);
inline constexpr auto kHeaderTimeout = std::chrono::seconds(10);
inline constexpr auto kBodyTimeout = std::chrono::seconds(60);
inline constexpr auto kIdleTimeout = std::chrono::seconds(120);

// The server's hold on one connection, for a stop and for dropping a connection that waits
// too long for its header. Its fields are touched on the connection's strand only.
struct ConnectionLink;

// The listener and its connections.
class McpHttpServer : public std::enable_shared_from_this<McpHttpServer> {
 public:
  // Binds 127.0.0.1:port, failing with "Cannot listen on 127.0.0.1:{}: {}" or Io, and
  // [::1] at the same port, failing with "Cannot listen on [::1]:{}: {}" when another
  // program holds it there (with port 0 another port is chosen instead); without an IPv6
  // loopback it listens on 127.0.0.1 alone.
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
  bool stopped() const { return stopped_->load(); }
  // For tests: makes the listener fail under the accept loop (as a listener that the system
  // took away would), so that the loop ends with an error.
  void break_listener_for_tests();

  // The JSON-RPC handling of one POST body (also the fuzz target's entry).
  Task<RpcReply> handle_post(std::string_view body, std::optional<std::string_view> session_header,
                             std::optional<std::string_view> version_header, ProgressSink progress = {}) {
    return rpc_.handle_post(body, session_header, version_header, std::move(progress));
  }
  RpcReply handle_post_here(std::string_view body, std::optional<std::string_view> session_header,
                            std::optional<std::string_view> version_header) {
    return rpc_.handle_post_here(body, session_header, version_header);
  }
  SessionTable& sessions() { return rpc_.sessions(); }

  // For the connections: the token the bearer check wants, and the accounting of their
  // stages. A connection is counted among the waiting ones until its first header is
  // complete, then among the served ones until it ends. `header_complete` is false while
  // the served ones are at their limit: the connection is served when one ends (its
  // link's timer is cancelled then) and calls again.
  std::string_view token() const { return token_; }
  bool header_complete(const std::shared_ptr<ConnectionLink>& link);
  void connection_ended(const std::shared_ptr<ConnectionLink>& link);

 private:
  McpHttpServer(asio::any_io_executor ex, SecureString token, std::shared_ptr<SshState> ssh);
  struct Listener;
  void do_accept(Listener& l);
  void on_accept(Listener& l, const boost::system::error_code& ec, asio::ip::tcp::socket socket);
  // Under mu_: the loop of `l` has ended; true when it was the last one.
  bool loop_ended_locked(Listener& l);
  void finish_accepting();

  asio::any_io_executor ex_;
  SecureString token_;
  std::uint16_t port_ = 0;
  std::mutex mu_;  // the listeners, the connection lists and the accept state
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::deque<std::shared_ptr<ConnectionLink>> waiting_;  // oldest first
  std::deque<std::shared_ptr<ConnectionLink>> turns_;  // complete headers waiting for room
  std::vector<std::shared_ptr<ConnectionLink>> served_;
  bool accept_ended_ = false;
  std::function<void()> on_end_;
  // Shared with the tool calls, whose approvals it refuses once set.
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  RpcEndpoint rpc_;
};

}  // namespace hv::mcp
