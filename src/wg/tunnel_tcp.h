// TCP connections through the tunnel: each is a lwIP TCP socket bound to the tunnel's
// interface, joined to one end of a local stream-socket pair whose other end the caller
// holds. The netstack loop moves bytes between the two without waiting: it reads the pipe
// only while the socket can take more, and hands received data to lwIP's window
// (`tcp_recved`) only as it enters the pipe, so a caller that stops reading closes the
// window. Readiness of the pipe wakes the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>

#include "lib/app_error.h"
#include "lib/unique_fd.h"
#include "wg/config.h"
#include "wg/tcp_recovery.h"
#include "wg/wg_tunnel.h"

struct tcp_pcb;
struct netif;
struct pbuf;

namespace hv {

class Wake;

inline constexpr auto kTunnelConnectTimeout = std::chrono::seconds(20);
// What a connect may take before it is answered "Timed out ...": kTunnelConnectTimeout,
// unless a test has shortened it (a connect already under way keeps its deadline).
std::chrono::milliseconds tunnel_connect_timeout();
void set_tunnel_connect_timeout_for_tests(std::chrono::milliseconds limit);
inline constexpr auto kTunnelLingerLimit = std::chrono::seconds(20);
inline constexpr std::size_t kTunnelChunk = 32768;

struct TunnelConnection {
  using Clock = std::chrono::steady_clock;
  TunnelConnection(asio::any_io_executor ex) : pipe(ex) {}
  ~TunnelConnection();

  Ipv4 addr{};
  std::uint16_t port = 0;
  std::uint16_t local_port = 0;
  tcp_pcb* pcb = nullptr;  // null once lwIP has dropped it (reset, abort, full close)
  int dropped_by = 0;      // lwIP's error when it dropped the socket itself (ERR_RST: a reset)
  bool reply_pending = false;
  OneShot<AppResult<UniqueFd>>::Sender reply;
  UniqueFd caller;  // held until the connection is established
  asio::local::stream_protocol::socket pipe;
  pbuf* inbound = nullptr;  // received from the far end, not yet in the pipe
  std::size_t inbound_offset = 0;
  std::vector<std::uint8_t> outbound;  // read from the pipe, not yet taken by the socket
  std::size_t outbound_offset = 0;
  Clock::time_point connect_deadline{};
  std::optional<Clock::time_point> close_start;
  bool established = false;
  bool local_done = false;   // the caller sends nothing more (or the connect failed)
  bool remote_done = false;  // the far end's FIN has arrived
  bool pipe_shut = false;    // the caller has been given end of stream
  bool caller_gone = false;  // the caller closed its end entirely
  bool read_armed = false, write_armed = false;
  TcpRecovery recovery;
  std::shared_ptr<Wake> wake;

  std::string text() const;  // "10.0.0.5:22"
};

using TunnelConnections = std::vector<std::shared_ptr<TunnelConnection>>;

// A notification that remembers a signal given while nobody waits.
class Wake {
 public:
  explicit Wake(asio::any_io_executor ex) : timer_(ex) {}
  void notify() {
    signalled_ = true;
    timer_.cancel();
  }
  // Returns at the signal or after `limit`.
  Task<void> wait(std::chrono::steady_clock::duration limit);

 private:
  asio::steady_timer timer_;
  bool signalled_ = false;
};

void open_tunnel_connection(const Ipv4& addr, std::uint16_t port, OneShot<AppResult<UniqueFd>>::Sender reply,
                            TunnelConnections& conns, ::netif* nif, std::uint16_t& next_port,
                            const std::shared_ptr<Wake>& wake, asio::any_io_executor ex);
void expire_tunnel_connects(TunnelConnections& conns);
// The live connection a segment from the tunnel is addressed to, by its destination port;
// null for none. A linear search: a tunnel carries a few connections, and a few hundred at
// most.
TunnelConnection* connection_for_segment(const TunnelConnections& conns, const TcpSegment& segment);
// Leaves out of a batch of outgoing IPv4 packets every bare acknowledgement that a later one
// of the same connection in the batch supersedes (a higher acknowledgement number, nothing
// else on board). lwIP acknowledges every second segment the moment it arrives; the loop
// hands it a whole batch of datagrams at a time, so most of those would say again what the
// last one says, and each costs the peer a datagram to decrypt. Duplicates (the same
// number, which tell the far end of a loss) and acknowledgements with SACK blocks stay.
void drop_superseded_acks(std::deque<std::vector<std::uint8_t>>& packets);

void poll_tunnel_connects(TunnelConnections& conns, std::vector<std::uint8_t>& scratch);
void prune_tunnel_connections(TunnelConnections& conns);
void close_tunnel_connections(TunnelConnections& conns);
void abort_tunnel_connections(TunnelConnections& conns);

}  // namespace hv
