// The byte stream under one SSH session: a TCP connection that we open ourselves, or a
// stream through the running WireGuard tunnel. `open_transport` picks the path (the
// tunnel's route decision first, then a direct connection), and `attach_transport` hands
// the stream's descriptor to a libssh session, whose handshake the session's actor runs.
//
// libssh (0.10) does not close a descriptor it was given: the Transport owns it and must
// outlive the session that reads it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <libssh/libssh.h>

#include "lib/app_error.h"
#include "lib/runtime.h"
#include "lib/unique_fd.h"

namespace hv {

struct Transport {
  UniqueFd fd;
  bool via_tunnel = false;
};

// Resolves the host with the system resolver and tries each address in the resolver's
// order; the first connection that succeeds is used (with TCP_NODELAY: SSH traffic is
// mostly small interactive packets). Failures are Ssh errors: the resolver's, "could not
// resolve to any address", or the error of the last attempt.
Task<AppResult<UniqueFd>> connect_direct(const std::string& host, std::uint16_t port);

// The tunnel stream when the host is routed through the tunnel (a failure then fails the
// connection: no fall-back), otherwise a direct connection.
Task<AppResult<Transport>> open_transport(const std::string& host, std::uint16_t port);

// Points the (not yet connected) session at the transport: the descriptor, the host and
// port that name the server, and the known_hosts file libssh consults when it orders its
// host-key algorithms. The host is set as given; libssh would read a user name out of a
// "user@host" text, so such a host is refused.
AppResult<void> attach_transport(ssh_session session, const Transport& transport, const std::string& host,
                                 std::uint16_t port, const std::optional<std::filesystem::path>& known_hosts);
// The same without the descriptor: host, port and known_hosts file only.
AppResult<void> set_server_name(ssh_session session, const std::string& host, std::uint16_t port,
                                const std::optional<std::filesystem::path>& known_hosts);

class SessionActor;
// The first leg of a connection on a session actor: opens the transport and hands its
// descriptor to the actor's session (which then owns it), named after host and port and
// pointed at the user's known_hosts. Call before the handshake; gives `viaTunnel`.
Task<AppResult<bool>> open_transport_on(SessionActor& actor, std::string host, std::uint16_t port);

}  // namespace hv
