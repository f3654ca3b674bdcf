// What runs behind a local or dynamic tunnel: its listener, the accept loop, and one task
// per accepted connection that opens a direct-tcpip channel through the connection's
// session actor and hands the socket to the actor's channel bridge (which copies both ways
// with bounded buffers and passes half-closes on). A dynamic tunnel first reads the
// client's SOCKS5 handshake on the runtime to learn the destination.
//
// Nothing here reports to the web UI: a connection that cannot be forwarded is closed
// (after a SOCKS5 reply where the protocol has one) and the tunnel goes on accepting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "lib/app_error.h"
#include "lib/runtime.h"

namespace hv {

struct SshConnection;

// One listening socket and its accept loop. The acceptor is touched only on `strand`.
struct LocalTunnel {
  explicit LocalTunnel(asio::any_io_executor ex) : strand(asio::make_strand(ex)), acceptor(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::ip::tcp::acceptor acceptor;
  bool stopped = false;  // strand only
};

// Listens on the first address of `host`:`port` that can be opened, in the resolver's
// order. An empty host means 127.0.0.1; IPv6 sockets take IPv6 only, so nothing wider than
// what was named is listened on. Fails with "Port {}:{} cannot be opened: {}".
Task<AppResult<std::shared_ptr<LocalTunnel>>> open_tunnel_listener(const std::string& host, std::uint16_t port);

// Starts the accept loop on the tunnel's strand. Each accepted connection gets a task of
// its own, not tied to the loop.
void start_accept_loop(std::shared_ptr<LocalTunnel> tunnel, std::shared_ptr<SshConnection> connection,
                       std::string dest_host, std::uint16_t dest_port, bool dynamic);

// Closes the listener; when this resumes no new connection is accepted. Connections
// already handed to their tasks go on.
Task<void> stop_tunnel_listener(std::shared_ptr<LocalTunnel> tunnel);

// The accept errors after which the loop goes on: the connection was lost before it was
// taken, or the process is out of descriptors or memory (then `pause` is set: wait a
// little, the listener stays readable and would otherwise spin).
bool accept_error_is_transient(int err, bool& pause);

// The originator of a channel: the peer's address as text, "127.0.0.1" when unknown.
std::string originator_text(const asio::ip::tcp::socket& sock);

}  // namespace hv
