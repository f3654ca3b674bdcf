#include "wg/forward.h"

#include <cstdio>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <fmt/format.h>

#include "wg/wg_tunnel.h"

namespace hv {

struct ForwardStop::Sender {
  OneShot<bool>::Sender one;
};
struct ForwardStopReceiver {
  std::shared_ptr<OneShot<bool>> one = std::make_shared<OneShot<bool>>();
};

ForwardStop::ForwardStop() = default;
ForwardStop::ForwardStop(std::unique_ptr<Sender> sender) : sender_(std::move(sender)) {}
ForwardStop::ForwardStop(ForwardStop&&) noexcept = default;
ForwardStop& ForwardStop::operator=(ForwardStop&&) noexcept = default;
// The sender goes with it, which the receiver sees as the signal.
ForwardStop::~ForwardStop() = default;
void ForwardStop::fire() {
  if (auto s = std::exchange(sender_, nullptr)) s->one.send(true);
}

namespace {

using tcp = asio::ip::tcp;
using local_stream = asio::local::stream_protocol;

void forward_line(const std::string& text) {
  std::string line = "wg: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// One direction: `from` to `to` until `from` ends, which shuts down the writing half of
// `to`. A read or write error closes both sides, which ends the other direction too.
template <class From, class To>
Task<void> copy_one_way(From& from, To& to) {
  std::vector<char> buf(kForwardCopyBuffer);
  for (;;) {
    auto got = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(got)) {
      boost::system::error_code ec;
      if (std::get<0>(got) == asio::error::eof) {
        to.shutdown(asio::socket_base::shutdown_send, ec);
        co_return;
      }
      from.close(ec);
      to.close(ec);
      co_return;
    }
    auto put = co_await asio::async_write(to, asio::buffer(buf.data(), std::get<1>(got)),
                                          asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(put)) {
      boost::system::error_code ec;
      from.close(ec);
      to.close(ec);
      co_return;
    }
  }
}

}  // namespace

AppResult<TunnelForward> start_tunnel_forward(const TunnelTarget& target) {
  auto ex = Runtime::global().executor();
  tcp::acceptor listener(ex);
  boost::system::error_code ec;
  listener.open(tcp::v4(), ec);
  if (!ec) listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return unexpected(AppError::io(std::error_code(ec)));
  auto local = listener.local_endpoint(ec);
  if (ec) return unexpected(AppError::io(std::error_code(ec)));
  auto stop = std::make_shared<ForwardStopReceiver>();
  TunnelForward forward{local.port(),
                        ForwardStop(std::make_unique<ForwardStop::Sender>(ForwardStop::Sender{OneShot<bool>::Sender(stop->one)}))};
  // The loop and its stop watch share a strand.
  auto strand = asio::make_strand(ex);
  auto loop = accept_tunnel_forward(std::move(listener), target.state, std::move(stop), target.address, target.port);
  asio::co_spawn(strand, std::move(loop), [](std::exception_ptr) {});
  return forward;
}

namespace {

// Closes the listener once the stop signal fires or its sender goes; the accept pending then
// fails, which ends the loop. Running on the loop's strand, it never meets the loop midway,
// and a stop that comes while a connection is being handed on is not lost.
Task<void> close_on_stop(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<ForwardStopReceiver> stop) {
  (void)co_await stop->one->wait();
  boost::system::error_code ec;
  listener->close(ec);
}

}  // namespace

Task<void> accept_tunnel_forward(tcp::acceptor listener, std::shared_ptr<WgState> state,
                                 std::shared_ptr<ForwardStopReceiver> stop, Ipv4 address, std::uint16_t port) {
  auto strand = co_await asio::this_coro::executor;
  auto shared = std::make_shared<tcp::acceptor>(std::move(listener));
  auto watch = close_on_stop(shared, std::move(stop));
  asio::co_spawn(strand, std::move(watch), [](std::exception_ptr) {});
  for (;;) {
    // Each connection runs on a strand of its own, shared by its two directions.
    auto own = asio::make_strand(Runtime::global().executor());
    auto accepted = co_await shared->async_accept(own, asio::as_tuple(asio::use_awaitable));
    // Stopped (the listener closed under the accept), or an accept error: the forward ends
    // silently.
    if (std::get<0>(accepted)) break;
    auto forward = forward_to_tunnel(std::move(std::get<1>(accepted)), state, address, port);
    asio::co_spawn(own, std::move(forward), [](std::exception_ptr) {});
  }
  boost::system::error_code ec;
  shared->close(ec);
}

Task<void> forward_to_tunnel(tcp::socket connection, std::shared_ptr<WgState> state, Ipv4 address,
                             std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  auto opened = co_await open_tunnel_stream(*state, address, port);
  if (!opened) {
    forward_line(fmt::format("the forwarded connection to {}:{} failed: {}", format_ipv4(address), port,
                             opened.error().display()));
    boost::system::error_code ec;
    connection.close(ec);
    co_return;
  }
  local_stream::socket stream(connection.get_executor());
  boost::system::error_code ec;
  stream.assign(local_stream(), opened->release(), ec);
  if (ec) {
    connection.close(ec);
    co_return;
  }
  auto up = copy_one_way(connection, stream);
  auto down = copy_one_way(stream, connection);
  co_await (std::move(up) && std::move(down));
  connection.close(ec);
  stream.close(ec);
}

}  // namespace hv
