// Local forwards into the tunnel, for programs that can only dial the machine's own
// network (the remote-desktop client): a listener on 127.0.0.1 at a port the system
// chooses, each accepted connection carried through whichever tunnel is up when it arrives.
// The forward holds the shared WgState, never a particular tunnel.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "lib/app_error.h"
#include "lib/runtime.h"
#include "wg/config.h"
#include "wg/route.h"
#include "wg/wg_state.h"

namespace hv {

inline constexpr std::size_t kForwardCopyBuffer = 8192;

// The sending end of a forward's stop signal. Firing it, or dropping it, ends the
// listening; connections already accepted are copied on until they end.
class ForwardStop {
 public:
  struct Sender;  // made with the signal, in forward.cpp
  ForwardStop();
  explicit ForwardStop(std::unique_ptr<Sender> sender);
  ForwardStop(ForwardStop&&) noexcept;
  ForwardStop& operator=(ForwardStop&&) noexcept;
  ~ForwardStop();
  void fire();

 private:
  std::unique_ptr<Sender> sender_;
};
// The receiving end, which the accept loop waits on.
struct ForwardStopReceiver;

struct TunnelForward {
  std::uint16_t port = 0;  // the listener's real port on 127.0.0.1
  ForwardStop stop;
};

// Binds the listener and starts its accept loop on the runtime. Fails with an Io error
// when the listener cannot be bound or its port read.
AppResult<TunnelForward> start_tunnel_forward(const TunnelTarget& target);

// Accepts until the stop signal fires or goes, or accepting fails; every connection gets
// a forward_to_tunnel task of its own. The listener is closed on the way out.
Task<void> accept_tunnel_forward(asio::ip::tcp::acceptor listener, std::shared_ptr<WgState> state,
                                 std::shared_ptr<ForwardStopReceiver> stop, Ipv4 address, std::uint16_t port);

// Opens a stream through the tunnel to address:port and copies both ways, passing each
// side's end on as a half-close, until both directions have ended or one fails. A stream
// that cannot be opened is reported on standard error and the connection closed.
Task<void> forward_to_tunnel(asio::ip::tcp::socket connection, std::shared_ptr<WgState> state, Ipv4 address,
                             std::uint16_t port);

}  // namespace hv
