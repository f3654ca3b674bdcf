/*
 * Decides whether a host is reached through the tunnel and, if so, opens the stream. A host
 * becomes candidate IPv4 addresses, taken from the literal, the tunnel's DNS or the system
 * resolver, and the first one inside the allowed addresses is the target. Lookups and opens go as
 * commands to the netstack's queue, each with a one-shot reply that the coroutine then awaits. The
 * tunnel slot is locked only to read the configuration or copy the queue pointer, and is released
 * before waiting on the netstack or a resolver.
 */
#include "wg/route.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "wg/wg_tunnel.h"

namespace hv {

std::vector<Ipv4> collect_ipv4_addrs(const std::vector<ResolvedAddress>& addrs) {
  std::vector<Ipv4> out;
  for (const auto& a : addrs) {
    if (a.family() != AF_INET) continue;
    sockaddr_in sin;
    // Copied out rather than cast, which avoids reading the stored address through an unrelated
    // type.
    std::memcpy(&sin, &a.addr, sizeof sin);
    Ipv4 v;
    std::memcpy(v.data(), &sin.sin_addr.s_addr, 4);  // network order is dotted order
    out.push_back(v);
  }
  return out;
}

Task<bool> allowed_ips_contain(WgState& state, const Ipv4& addr) {
  auto slot = co_await state.tunnel.read();
  if (!*slot) co_return false;
  // Parsed from the configuration on each call, so the answer follows the tunnel that is up now.
  for (const auto& net : parse_allowed_ips((*slot)->config))
    if (net.contains(addr)) co_return true;
  co_return false;
}

Task<std::vector<Ipv4>> lookup_through_tunnel(WgState& state, const std::string& host,
                                              std::chrono::steady_clock::duration wait) {
  {
    auto cache = co_await state.dns_cache.read();
    // A hit ends the lookup even when its list is empty.
    if (auto hit = cache->lookup(host)) co_return std::move(*hit);
  }
  std::shared_ptr<NetstackQueue> queue;
  {
    auto slot = co_await state.tunnel.read();
    // Without DNS servers in the configuration nothing is asked or cached, and resolve_for_tunnel
    // goes on to the system resolver.
    if (!*slot || (*slot)->config.dns.empty()) co_return std::vector<Ipv4>{};
    queue = (*slot)->commands;
  }
  if (!queue) co_return std::vector<Ipv4>{};
  auto reply = std::make_shared<OneShot<AppResult<std::vector<Ipv4>>>>();
  // Commands and blocking steps are named before they are awaited (see run_blocking).
  NetstackCommand cmd(NetstackLookup{host, OneShot<AppResult<std::vector<Ipv4>>>::Sender(reply)});
  auto sent = co_await queue->async_send(boost::system::error_code(), std::move(cmd), asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(sent)) co_return std::vector<Ipv4>{};
  queue.reset();  // not held across the wait: a queue that outlives its task drops the request with itself
  std::vector<Ipv4> answer;
  // A time-out, a dropped request and a failed lookup all leave the answer empty, and the cache is
  // handed that result as well.
  if (auto r = co_await reply->wait(wait); r && *r) answer = std::move(**r);
  {
    auto cache = co_await state.dns_cache.write();
    cache->insert(host, answer);
  }
  co_return answer;
}

Task<std::vector<Ipv4>> resolve_for_tunnel(WgState& state, const std::string& host, std::uint16_t port) {
  if (auto literal = parse_ipv4(host)) co_return std::vector<Ipv4>{*literal};
  auto candidates = co_await lookup_through_tunnel(state, host);
  if (!candidates.empty()) co_return candidates;
  // Captures copies, so the blocking step does not depend on the caller's string.
  auto resolve = [host, port] { return resolve_host(host, port); };
  auto answer = co_await run_blocking(std::move(resolve));
  if (!answer.ok()) co_return std::vector<Ipv4>{};
  co_return collect_ipv4_addrs(answer.addrs);
}

Task<std::optional<TunnelTarget>> tunnel_route(std::shared_ptr<WgState> state, const std::string& host,
                                               std::uint16_t port) {
  if (!state) co_return std::nullopt;
  {
    auto slot = co_await state->tunnel.read();
    if (!*slot) co_return std::nullopt;
  }
  auto candidates = co_await resolve_for_tunnel(*state, host, port);
  // Candidate order decides: if only the second and third of three are allowed, the second is
  // taken. The slot is read again for each one, so a tunnel gone midway gives no route.
  for (const auto& c : candidates)
    if (co_await allowed_ips_contain(*state, c)) co_return TunnelTarget{state, c, port};
  co_return std::nullopt;
}

// Not a coroutine itself: it hands on the inner task, which refers to `host`, so the string must
// outlive that task.
Task<std::optional<TunnelTarget>> tunnel_route(const std::string& host, std::uint16_t port) {
  return tunnel_route(global_wg_state().get(), host, port);
}

Task<AppResult<UniqueFd>> open_tunnel_stream(WgState& state, Ipv4 addr, std::uint16_t port) {
  std::shared_ptr<NetstackQueue> queue;
  {
    auto slot = co_await state.tunnel.read();
    if (!*slot) co_return unexpected(AppError::other("No WireGuard tunnel is up."));
    queue = (*slot)->commands;
  }
  const auto stopped = [] { return unexpected(AppError::other("The WireGuard tunnel has stopped.")); };
  if (!queue) co_return stopped();
  auto reply = std::make_shared<OneShot<AppResult<UniqueFd>>>();
  NetstackCommand cmd(NetstackOpen{addr, port, OneShot<AppResult<UniqueFd>>::Sender(reply)});
  auto sent = co_await queue->async_send(boost::system::error_code(), std::move(cmd), asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(sent)) co_return stopped();
  queue.reset();  // as in lookup_through_tunnel
  // No limit of our own: the netstack answers within its 20 s connect time-out.
  auto r = co_await reply->wait();
  // No reply means the request was dropped unanswered, which is reported as a stopped tunnel; an
  // error the netstack did send is passed on as it is.
  if (!r) co_return stopped();
  co_return std::move(*r);
}

Task<AppResult<std::optional<UniqueFd>>> connect_via_tunnel(const std::string& host, std::uint16_t port) {
  auto target = co_await tunnel_route(host, port);
  if (!target) co_return std::optional<UniqueFd>();
  auto stream = co_await open_tunnel_stream(*target->state, target->address, target->port);
  if (!stream) co_return unexpected(std::move(stream).error());
  co_return std::optional<UniqueFd>(std::move(*stream));
}

AppResult<std::pair<UniqueFd, UniqueFd>> make_stream_pipe() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return unexpected(AppError::io_errno(errno));
  // Both ends are owned from here on, so they are closed unless handed to the caller.
  UniqueFd a(sv[0]), b(sv[1]);
  // Requested for both directions of both ends; a refused size is ignored, and the pair then keeps
  // the system's default.
  int size = kTunnelPipeBuffer;
  for (int fd : sv) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  return std::pair<UniqueFd, UniqueFd>(std::move(a), std::move(b));
}

}  // namespace hv
