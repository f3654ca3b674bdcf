// Server-opened forwarded-tcpip channels: the client half of a remote port forward. When
// something connects to a port that the server listens on for one of our remote tunnels,
// the server opens a forwarded-tcpip channel; the session's forward handler looks the
// destination up in the remote-forward registry under the session's forward key and the
// port, accepts the channel and bridges it to the destination over the machine's own
// network, or refuses it (reason 1, administratively prohibited) when nothing is filed.
//
// The connect step installs the handler on every session it opens: the target's with the
// connection's forward key, each jump host's with an empty key (which refuses every open).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/runtime.h"
#include "ssh/session_actor.h"
#include "ssh/remote_forwards.h"

namespace hv {

// The decision for one open: the destination to dial, or none to refuse it. Only the port
// the server names counts (its low 16 bits); an empty forward key refuses everything.
std::optional<RemoteForwardDest> handle_forwarded_tcpip(const std::string& forward_key, std::uint32_t port);

// Serves the session's forwarded-tcpip opens from now on: each accepted channel is bridged
// by a detached task of its own on the global runtime.
void install_forward_handler(SessionActor& actor, std::string forward_key);

// Dials `dest_host`:`dest_port` (each resolved address in turn, the first that connects
// wins) and copies bytes both ways until both directions have ended; end of data on one
// side becomes a half-close on the other. A destination that cannot be reached ends the
// channel without data. Nothing is reported either way.
Task<void> bridge_forwarded_connection(std::shared_ptr<ActorChannel> channel, std::string dest_host,
                                       std::uint16_t dest_port);

}  // namespace hv
