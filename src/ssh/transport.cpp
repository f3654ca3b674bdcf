/*
 * Gets a connected byte stream to an SSH server and ties it to a libssh session. The tunnel is
 * asked first; when it gives no stream, the host is resolved and its addresses are tried in turn
 * over TCP. The session is then given the server's name and port and takes the stream's
 * descriptor. Errors come back as values, so an early return lets the owning UniqueFd close what
 * was opened.
 */
#include "ssh/transport.h"

#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lib/fs_util.h"
#include "lib/resolver.h"
#include "ssh/known_hosts.h"
#include "ssh/session_actor.h"
#include "wg/route.h"

namespace hv {

Task<AppResult<UniqueFd>> connect_direct(const std::string& host, std::uint16_t port) {
  // Named before it is awaited (see run_blocking).
  auto resolve = [host, port] { return resolve_host(host, port); };
  auto answer = co_await run_blocking(std::move(resolve));
  if (!answer.ok()) co_return unexpected(AppError::ssh(answer.error_text()));
  if (answer.addrs.empty()) co_return unexpected(AppError::ssh("could not resolve to any address"));

  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code last;
  for (const auto& a : answer.addrs) {
    asio::ip::tcp::endpoint ep;
    // The copy below writes into the endpoint's fixed storage, so an address longer than that is
    // skipped rather than written past its end.
    if (a.len > ep.capacity()) continue;
    std::memcpy(ep.data(), &a.addr, a.len);
    ep.resize(a.len);
    // A fresh socket per address: a failed one is closed when its iteration ends, and the next
    // address may be of another family.
    asio::ip::tcp::socket sock(ex);
    boost::system::error_code ec;
    sock.open(ep.protocol(), ec);
    // as_tuple hands the error back as a value; a plain use_awaitable would throw and end the loop
    // at the first dead address.
    if (!ec) std::tie(ec) = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      last = ec;
      continue;
    }
    int one = 1;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Takes the descriptor out of asio's hands, as the socket's destructor would otherwise close
    // it.
    UniqueFd fd(sock.release(ec));
    if (ec || !fd) {
      last = ec;
      continue;
    }
    co_return fd;
  }
  if (last.category() == boost::system::system_category())
    co_return unexpected(AppError::ssh(AppError::io_errno(last.value()).message()));
  co_return unexpected(AppError::ssh(last.message()));
}

// The tunnel's answer has three cases: an error ends the attempt, a stream is used, and an empty
// value means the host is not routed there.
Task<AppResult<Transport>> open_transport(const std::string& host, std::uint16_t port) {
  auto stream = co_await connect_via_tunnel(host, port);
  if (!stream) co_return unexpected(std::move(stream).error());
  if (*stream) co_return Transport{std::move(**stream), true};
  auto fd = co_await connect_direct(host, port);
  if (!fd) co_return unexpected(std::move(fd).error());
  co_return Transport{std::move(*fd), false};
}

AppResult<void> set_server_name(ssh_session session, const std::string& host, std::uint16_t port,
                                const std::optional<std::filesystem::path>& known_hosts) {
  if (host.find('@') != std::string::npos) return unexpected(AppError::ssh("the host name must not contain \"@\""));
  // libssh reads the port through a pointer to unsigned int, so passing the address of the 16-bit
  // value would make it read too far.
  unsigned int p = port;
  if (ssh_options_set(session, SSH_OPTIONS_HOST, host.c_str()) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_PORT, &p) != SSH_OK)
    return unexpected(AppError::ssh(ssh_get_error(session)));
  if (known_hosts) {
    // libssh reads the file itself during the handshake (to prefer the host key types on
    // record), with blocking reads and no cap: a FIFO there would hang the session and a
    // link to /dev/zero would never end. Only a regular file (or none) is handed on.
    HV_TRY_VOID(resolve_regular_target(*known_hosts));
    if (ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, known_hosts->c_str()) != SSH_OK)
      return unexpected(AppError::ssh(ssh_get_error(session)));
  }
  return {};
}

AppResult<void> attach_transport(ssh_session session, const Transport& transport, const std::string& host,
                                 std::uint16_t port, const std::optional<std::filesystem::path>& known_hosts) {
  HV_TRY_VOID(set_server_name(session, host, port, known_hosts));
  socket_t fd = transport.fd.get();
  if (ssh_options_set(session, SSH_OPTIONS_FD, &fd) != SSH_OK) return unexpected(AppError::ssh(ssh_get_error(session)));
  return {};
}

Task<AppResult<bool>> open_transport_on(SessionActor& actor, std::string host, std::uint16_t port) {
  auto transport = co_await open_transport(host, port);
  if (!transport) co_return unexpected(std::move(transport).error());
  bool via_tunnel = transport->via_tunnel;
  // Named before it is awaited (see run_blocking).
  auto name = [host, port](ssh_session s) { return set_server_name(s, host, port, known_hosts::default_path()); };
  auto named = co_await actor.call(std::move(name));
  if (!named) co_return unexpected(std::move(named).error());
  // Ownership leaves the transport here, after the naming has succeeded; until then a failure
  // closes the descriptor along with it.
  auto adopted = co_await actor.adopt_socket(transport->fd.release());
  if (!adopted) co_return unexpected(std::move(adopted).error());
  co_return via_tunnel;
}

}  // namespace hv
