#include "tunnel/forwarding.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "lib/resolver.h"
#include "ssh/session_actor.h"
#include "ssh/ssh_state.h"
#include "tunnel/socks5.h"

namespace hv {

namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kDefaultListenHost = "127.0.0.1";
// How long the accept loop rests when the process is out of descriptors or memory.
constexpr auto kAcceptPause = 50ms;

void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

tcp::endpoint to_endpoint(const ResolvedAddress& a) {
  tcp::endpoint ep;
  std::memcpy(ep.data(), &a.addr, a.len);
  ep.resize(a.len);
  return ep;
}

// Opens, binds and listens; the error text of the first step that failed otherwise.
AppResult<void> listen_on(tcp::acceptor& acceptor, const tcp::endpoint& ep) {
  boost::system::error_code ec;
  auto failed = [&] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return AppResult<void>(unexpected(AppError::io_errno(ec.value())));
  };
  acceptor.open(ep.protocol(), ec);
  if (ec) return failed();
  set_cloexec(acceptor.native_handle());
  if (ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (ec) return failed();
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return failed();
  acceptor.bind(ep, ec);
  if (ec) return failed();
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed();
  return {};
}

// Hands the socket to the channel's bridge; resumes when the forward has ended.
Task<void> bridge_socket(std::shared_ptr<ActorChannel> channel, tcp::socket& sock) {
  boost::system::error_code ec;
  int fd = sock.release(ec);
  if (ec) co_return;
  auto bridged = channel->bridge(fd);
  (void)co_await std::move(bridged);
}

Task<bool> read_exact(tcp::socket& sock, std::uint8_t* at, std::size_t n) {
  boost::system::error_code ec;
  co_await asio::async_read(sock, asio::buffer(at, n), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

Task<bool> write_all(tcp::socket& sock, std::span<const std::uint8_t> bytes) {
  boost::system::error_code ec;
  std::size_t n = co_await asio::async_write(sock, asio::buffer(bytes.data(), bytes.size()),
                                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && n == bytes.size();
}

// Reads one handshake message in exact steps: each read takes what the parser says it
// still needs, so nothing the client sends after the message leaves the socket. None when
// the client closed or a read failed first.
template <class Parsed>
Task<std::optional<Parsed>> read_message(tcp::socket& sock, Parsed (*parse)(std::span<const std::uint8_t>)) {
  std::array<std::uint8_t, kSocks5MaxMessage> buf{};
  std::size_t have = 0;
  for (;;) {
    Parsed m = parse({buf.data(), have});
    if (m.outcome != decltype(m.outcome)::NeedMore) co_return m;
    if (m.need <= have || m.need > buf.size()) co_return std::nullopt;
    if (!co_await read_exact(sock, buf.data() + have, m.need - have)) co_return std::nullopt;
    have = m.need;
  }
}

// A refusal is the last thing the client gets: our side is shut after it so the reply
// arrives ahead of the end of the connection.
Task<void> answer_and_close(tcp::socket& sock, std::span<const std::uint8_t> bytes) {
  if (!co_await write_all(sock, bytes)) co_return;
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
}

// Local tunnels: every connection goes to the tunnel's fixed destination.
Task<void> open_direct_channel(tcp::socket sock, std::string dest_host, std::uint16_t dest_port,
                               std::shared_ptr<SshConnection> connection) {
  auto open = connection->handle->open_direct_tcpip(dest_host, dest_port, originator_text(sock), 0);
  auto channel = co_await std::move(open);
  if (!channel) co_return;  // the socket closes with this frame
  co_await bridge_socket(std::move(*channel), sock);
}

// Dynamic tunnels: the client names the destination in its SOCKS5 request; what it sends
// after the request stays in the socket for the bridge.
Task<void> forward_tunnel_connection(tcp::socket sock, std::shared_ptr<SshConnection> connection) {
  auto greeting = co_await read_message(sock, &parse_socks5_greeting);
  if (!greeting) co_return;
  if (greeting->outcome == Socks5Greeting::Outcome::BadVersion) co_return;
  const bool accepted = greeting->outcome == Socks5Greeting::Outcome::NoAuth;
  const auto method = socks5_method_reply(accepted);
  if (!accepted) {
    co_await answer_and_close(sock, method);
    co_return;
  }
  if (!co_await write_all(sock, method)) co_return;

  auto request = co_await read_message(sock, &parse_socks5_request);
  if (!request) co_return;
  if (request->outcome == Socks5Request::Outcome::Refuse) {
    const auto reply = socks5_reply(request->reply);
    co_await answer_and_close(sock, reply);
    co_return;
  }
  // The destination goes to the server as the client wrote it: names resolve there.
  auto open = connection->handle->open_direct_tcpip(std::move(request->host), request->port, originator_text(sock), 0);
  auto channel = co_await std::move(open);
  if (!channel) {
    const auto refused = socks5_reply(kSocksConnectionRefused);
    co_await answer_and_close(sock, refused);
    co_return;
  }
  const auto ok = socks5_reply(kSocksSucceeded);
  if (!co_await write_all(sock, ok)) co_return;  // dropping the channel closes it
  co_await bridge_socket(std::move(*channel), sock);
}

Task<void> accept_tunnel_connections(std::shared_ptr<LocalTunnel> tunnel, std::shared_ptr<SshConnection> connection,
                                     std::string dest_host, std::uint16_t dest_port, bool dynamic) {
  auto& rt = Runtime::global();
  for (;;) {
    tcp::socket sock(rt.executor());
    boost::system::error_code ec;
    co_await tunnel->acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (tunnel->stopped) break;
    if (ec) {
      bool pause = false;
      if (ec == asio::error::operation_aborted || !accept_error_is_transient(ec.value(), pause)) break;
      if (pause) co_await sleep_for(kAcceptPause);
      continue;
    }
    set_cloexec(sock.native_handle());
    if (dynamic) rt.spawn(forward_tunnel_connection(std::move(sock), connection));
    else rt.spawn(open_direct_channel(std::move(sock), dest_host, dest_port, connection));
  }
  boost::system::error_code ignored;
  tunnel->acceptor.close(ignored);
}

Task<void> close_listener(std::shared_ptr<LocalTunnel> tunnel) {
  tunnel->stopped = true;
  boost::system::error_code ignored;
  tunnel->acceptor.close(ignored);  // the pending accept ends with operation_aborted
  co_return;
}

}  // namespace

Task<AppResult<std::shared_ptr<LocalTunnel>>> open_tunnel_listener(const std::string& listen_host, std::uint16_t port) {
  const std::string host = listen_host.empty() ? std::string(kDefaultListenHost) : listen_host;
  auto cannot = [&](std::string_view why) {
    return AppResult<std::shared_ptr<LocalTunnel>>(
        unexpected(AppError::other(fmt::format("Port {}:{} cannot be opened: {}", host, port, why))));
  };
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else {
    // Named, not a temporary of the co_await expression (g++ 12 would destroy it twice).
    auto lookup = [host, port] { return resolve_host(host, port); };
    auto outcome = co_await run_blocking(std::move(lookup));
    if (!outcome.ok()) co_return cannot(outcome.error_text());
    for (const auto& a : outcome.addrs) endpoints.push_back(to_endpoint(a));
  }
  if (endpoints.empty()) co_return cannot("could not resolve to any address");
  std::string last_error;
  for (const auto& ep : endpoints) {
    auto tunnel = std::make_shared<LocalTunnel>(Runtime::global().executor());
    auto r = listen_on(tunnel->acceptor, ep);
    if (r) co_return tunnel;
    last_error = r.error().message();
  }
  co_return cannot(last_error);
}

void start_accept_loop(std::shared_ptr<LocalTunnel> tunnel, std::shared_ptr<SshConnection> connection,
                       std::string dest_host, std::uint16_t dest_port, bool dynamic) {
  auto strand = tunnel->strand;
  asio::co_spawn(strand,
                 accept_tunnel_connections(std::move(tunnel), std::move(connection), std::move(dest_host), dest_port,
                                           dynamic),
                 asio::detached);
}

Task<void> stop_tunnel_listener(std::shared_ptr<LocalTunnel> tunnel) {
  auto strand = tunnel->strand;
  auto job = close_listener(std::move(tunnel));
  co_await asio::co_spawn(strand, std::move(job), asio::use_awaitable);
}

bool accept_error_is_transient(int err, bool& pause) {
  pause = false;
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      pause = true;
      return true;
    // Lost before it was taken, or a network error Linux passes on through accept.
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
    case EPERM:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

std::string originator_text(const tcp::socket& sock) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return std::string(kDefaultListenHost);
  const auto addr = ep.address();
  if (addr.is_v4()) return addr.to_v4().to_string();
  const auto bytes = addr.to_v6().to_bytes();
  return ipv6_text(std::span<const std::uint8_t, 16>(bytes.data(), 16));
}

}  // namespace hv
