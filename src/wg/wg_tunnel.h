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
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "lib/app_error.h"
#include "lib/runtime.h"
#include "lib/unique_fd.h"
#include "wg/config.h"
#include "wg/wg_state.h"

namespace hv {

// A reply that is sent at most once. Dropping the sender unsent tells the receiver that no
// answer will come (it sees an empty reply rather than waiting for ever).
template <class T>
class OneShot {
 public:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) { drop(); ch_ = std::move(o.ch_); }
      return *this;
    }
    ~Sender() { drop(); }
    void send(T value) {
      if (!ch_) return;
      ch_->try_send(boost::system::error_code(), std::move(value));
      ch_.reset();
    }

   private:
    void drop() {
      if (ch_) std::exchange(ch_, nullptr)->close();
    }
    std::shared_ptr<Channel> ch_;
  };

  explicit OneShot(asio::any_io_executor ex) : ch_(std::make_shared<Channel>(ex, 1)) {}
  Sender sender() { return Sender(ch_); }

  // The reply, or nothing when the sender was dropped unsent.
  Task<std::optional<T>> receive() {
    // No structured binding of a co_await result: g++ 12 destroys such temporaries twice.
    auto r = co_await ch_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(r)) co_return std::nullopt;
    co_return std::optional<T>(std::move(std::get<1>(r)));
  }
  // The same, giving up after `limit`.
  Task<std::optional<T>> receive_for(std::chrono::steady_clock::duration limit);

 private:
  std::shared_ptr<Channel> ch_;
};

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

namespace hv {
template <class T>
Task<std::optional<T>> OneShot<T>::receive_for(std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (ch_->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0) co_return std::nullopt;
  auto& got = std::get<0>(r);
  if (std::get<0>(got)) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<1>(got)));
}
}  // namespace hv
