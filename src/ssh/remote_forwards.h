// The remote-forward registry: where a connection arriving on a port that the server
// listens on for us (a remote tunnel) must go. Filled and emptied by the remote tunnels,
// read by the SSH session's forwarded-channel handler when the server opens a
// forwarded-tcpip channel; it lives here, where those channels are served, so that the
// tunnels reach down to it and ssh needs nothing of theirs. Process-wide, behind one blocking mutex that is held for one
// key build and one map operation only, so it can be consulted on a session's actor thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hv {

struct RemoteForwardDest {
  std::string dest_host;
  std::uint16_t dest_port = 0;
  bool operator==(const RemoteForwardDest&) const = default;
};

// "{forward_key}|{port}", e.g. "fwd-3|22".
std::string remote_forward_key(std::string_view forward_key, std::uint16_t port);

// Files the destination under the connection's forward key and the listening port,
// replacing what was filed there before.
void register_remote_forward(std::string_view forward_key, std::uint16_t listen_port, std::string dest_host,
                             std::uint16_t dest_port);
// The same, but only when nothing is filed there yet; false leaves the entry as it was.
bool register_remote_forward_if_free(std::string_view forward_key, std::uint16_t listen_port, std::string dest_host,
                                     std::uint16_t dest_port);
// Forgets the entry, if there is one.
void unregister_remote_forward(std::string_view forward_key, std::uint16_t listen_port);

// A copy of the destination filed for the port the server names; only its low 16 bits
// count (the wire carries 32).
std::optional<RemoteForwardDest> lookup_remote_forward(std::string_view forward_key, std::uint32_t port);

}  // namespace hv
