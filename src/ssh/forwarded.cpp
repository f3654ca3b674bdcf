#include "ssh/forwarded.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>

namespace hv {

namespace {

using tcp = asio::ip::tcp;

// The addresses to try, in the resolver's order. Literals are used as they are; names go
// to the system resolver on the blocking pool (getaddrinfo may wait on the network).
Task<std::vector<tcp::endpoint>> resolve_destination(const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  // Named, not a temporary of the co_await expression (g++ 12 would destroy it twice).
  auto lookup = [host, port] {
    std::vector<tcp::endpoint> out;
    asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code rec;
    auto results = resolver.resolve(host, std::to_string(port), rec);
    if (!rec)
      for (const auto& entry : results) out.push_back(entry.endpoint());
    return out;
  };
  co_return co_await run_blocking(std::move(lookup));
}

}  // namespace

std::optional<RemoteForwardDest> handle_forwarded_tcpip(const std::string& forward_key, std::uint32_t port) {
  // Jump-host sessions carry no key; no filed key can be meant for them.
  if (forward_key.empty()) return std::nullopt;
  return lookup_remote_forward(forward_key, port);
}

void install_forward_handler(SessionActor& actor, std::string forward_key) {
  // `accept` and `take` run one right after the other on the actor thread for the same
  // open, so the destination found by the one is handed to the other through this slot
  // (looking it up twice could see a tunnel stopped in between).
  auto pending = std::make_shared<std::optional<RemoteForwardDest>>();
  ForwardHandler h;
  h.accept = [key = std::move(forward_key), pending](const ForwardedOpen& open) {
    *pending = handle_forwarded_tcpip(key, open.port);
    return pending->has_value();
  };
  h.take = [pending](std::shared_ptr<ActorChannel> channel, ForwardedOpen) {
    if (!pending->has_value()) return;  // dropping the channel closes it
    RemoteForwardDest dest = std::move(**pending);
    pending->reset();
    Runtime::global().spawn(bridge_forwarded_connection(std::move(channel), std::move(dest.dest_host), dest.dest_port));
  };
  actor.set_forward_handler(std::move(h));
}

Task<void> bridge_forwarded_connection(std::shared_ptr<ActorChannel> channel, std::string dest_host,
                                       std::uint16_t dest_port) {
  auto ex = co_await asio::this_coro::executor;
  auto endpoints = co_await resolve_destination(dest_host, dest_port);
  for (const auto& ep : endpoints) {
    tcp::socket sock(ex);
    boost::system::error_code ec;
    co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    // The actor copies between the channel and the socket itself: the bytes never leave
    // its thread, it reads the socket only while the channel's window has room, and it
    // passes end of data on as EOF/shutdown(SHUT_WR) in each direction.
    int fd = sock.release(ec);
    if (ec) co_return;
    (void)co_await channel->bridge(fd);
    co_return;
  }
  // Nobody to hand the connection to: the channel ends without data when it is dropped.
}

}  // namespace hv
