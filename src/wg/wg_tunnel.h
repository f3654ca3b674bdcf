// The running WireGuard tunnel as the rest of the program reaches it: its configuration
// (what the route decision reads) and the command queue to the netstack task that owns the
// in-process TCP/IP stack. Nothing but that task touches the stack; everyone else sends a
// NetstackCommand and awaits its one-shot reply.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "lib/app_error.h"
#include "lib/one_shot.h"
#include "lib/runtime.h"
#include "lib/unique_fd.h"
#include "wg/config.h"
#include "wg/wg_state.h"

namespace hv {

// Asks the netstack for a TCP connection to addr:port through the tunnel. The reply is one
// end of a stream pipe joined to that connection, or the netstack's error.
struct NetstackOpen {
  Ipv4 addr{};
  std::uint16_t port = 0;
  OneShot<AppResult<UniqueFd>>::Sender reply;
};
// Asks the tunnel's DNS server for the IPv4 addresses of a name.
struct NetstackLookup {
  std::string host;
  OneShot<AppResult<std::vector<Ipv4>>>::Sender reply;
};
// The netstack's view of the tunnel, for wg_status.
struct NetstackStatus {
  std::optional<std::uint64_t> last_handshake_secs;  // absent while there is no session
  std::vector<std::string> connections;              // "10.0.0.5:22", in opening order
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
};
struct NetstackStatusRequest {
  OneShot<NetstackStatus>::Sender reply;
};
// Ends the task: open connections get a FIN, and a reset when still there 0.8 s later.
struct NetstackStop {};
using NetstackCommand = std::variant<NetstackOpen, NetstackLookup, NetstackStatusRequest, NetstackStop>;
using NetstackQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, NetstackCommand)>;

inline constexpr std::size_t kNetstackQueueSlots = 32;
inline constexpr int kTunnelPipeBuffer = 65536;

class NetstackHandle;

struct WgTunnel {
  std::string id;
  std::string name;
  WgConfig config;  // validated before the tunnel started
  std::shared_ptr<NetstackQueue> commands;  // the netstack task holds the receiving side
  std::shared_ptr<NetstackHandle> task;     // absent for a tunnel that tests stand in for
  // The record is the queue's long-lived sender: when it goes, the task sees the queue
  // closed and stops as if told to.
  ~WgTunnel() {
    if (commands) commands->close();
  }
};

inline std::shared_ptr<NetstackQueue> make_netstack_queue(asio::any_io_executor ex) {
  return std::make_shared<NetstackQueue>(ex, kNetstackQueueSlots);
}

// The in-process duplex byte pipe of a tunnel stream: a connected pair of local stream
// sockets with 65,536-byte buffers. One end goes to the user of the stream (libssh reads
// it like any socket), the other stays with the netstack task.
AppResult<std::pair<UniqueFd, UniqueFd>> make_stream_pipe();

}  // namespace hv
