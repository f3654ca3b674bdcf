// A stand-in for the WireGuard netstack task: it serves a tunnel's command queue, answers
// look-ups from a table, and answers OpenTcp by dialling a loopback port and bridging that
// connection to one end of a stream pipe, as the real stack bridges its TCP sockets.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <future>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "support/run_task.h"
#include "wg/route.h"
#include "wg/wg_tunnel.h"

namespace hv::test {

// Copies bytes both ways until either side closes.
inline void bridge(UniqueFd a, UniqueFd b) {
  char buf[16384];
  pollfd p[2] = {{a.get(), POLLIN, 0}, {b.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(p[1 - i].fd, buf + off, std::size_t(n - off));
        if (w <= 0) return;
        off += w;
      }
    }
  }
}

class NetstackDouble {
 public:
  enum class Answer { List, Error, Silent, Drop };
  struct LookupRule {
    Answer answer = Answer::List;
    std::vector<Ipv4> addrs;
  };

  // What the double's tunnel record holds besides fixed keys and endpoint.
  struct Networks {
    std::vector<std::string> allowed_ips;
    std::vector<std::string> dns;
  };

  // `dial_port`: where an OpenTcp request is connected to on 127.0.0.1 (0: refuse).
  NetstackDouble(std::shared_ptr<WgState> wg, Networks nets, std::uint16_t dial_port = 0)
      : wg_(std::move(wg)), dial_port_(dial_port) {
    queue_ = make_netstack_queue(Runtime::global().executor());
    auto t = std::make_shared<WgTunnel>();
    t->id = "t1";
    t->name = "test tunnel";
    t->config.endpoint = "127.0.0.1:51820";
    t->config.allowed_ips = std::move(nets.allowed_ips);
    t->config.dns = std::move(nets.dns);
    t->commands = queue_;
    run_task([](std::shared_ptr<WgState> wg, std::shared_ptr<WgTunnel> t) -> Task<int> {
      auto slot = co_await wg->tunnel.write();
      *slot = t;
      co_return 0;
    }(wg_, t));
    asio::co_spawn(Runtime::global().executor(), serve(), asio::detached);
  }
  ~NetstackDouble() {
    stop_tunnel();
    for (auto& t : bridges_) t.join();
  }

  std::map<std::string, LookupRule> lookups;
  std::atomic<int> lookup_count{0};
  std::atomic<int> open_count{0};
  Ipv4 last_open_addr{};
  std::uint16_t last_open_port = 0;

  // Empties the tunnel slot (the tunnel stopped) and closes the queue.
  void stop_tunnel() {
    if (!queue_) return;
    run_task([](std::shared_ptr<WgState> wg) -> Task<int> {
      auto slot = co_await wg->tunnel.write();
      slot->reset();
      co_return 0;
    }(wg_));
    queue_->close();
    queue_.reset();
  }
  // Closes the queue but leaves the tunnel in its slot (the stack ended under it).
  void close_queue() {
    if (queue_) queue_->close();
  }

 private:
  Task<void> serve() {
    auto q = queue_;
    for (;;) {
      // Kept to the bare minimum inside the coroutine: g++ 12 mishandles some temporaries
      // (structured bindings, conditional expressions) across a co_await.
      auto received = co_await q->async_receive(asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(received)) co_return;
      handle(std::move(std::get<1>(received)));
    }
  }

  void handle(NetstackCommand cmd) {
    if (auto* l = std::get_if<NetstackLookup>(&cmd)) {
      ++lookup_count;
      auto it = lookups.find(l->host);
      LookupRule rule;
      if (it == lookups.end()) rule.answer = Answer::Error;
      else rule = it->second;
      switch (rule.answer) {
        case Answer::List: l->reply.send(rule.addrs); break;
        case Answer::Error: l->reply.send(unexpected(AppError::other("The tunnel's resolver does not know " + l->host + "."))); break;
        case Answer::Silent: held_.push_back(std::move(l->reply)); break;
        case Answer::Drop: break;
      }
    } else if (auto* o = std::get_if<NetstackOpen>(&cmd)) {
      ++open_count;
      last_open_addr = o->addr;
      last_open_port = o->port;
      o->reply.send(open(o->addr, o->port));
    }
  }

  AppResult<UniqueFd> open(const Ipv4& addr, std::uint16_t port) {
    if (dial_port_ == 0) return unexpected(AppError::other("The far end refused the connection through the tunnel."));
    UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(dial_port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(tcp.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return unexpected(AppError::other("Cannot open a connection through the tunnel to " + format_ipv4(addr) + ":" +
                                        std::to_string(port) + ": connection refused"));
    auto pipe = make_stream_pipe();
    if (!pipe) return unexpected(pipe.error());
    bridges_.emplace_back(bridge, std::move(tcp), std::move(pipe->second));
    return std::move(pipe->first);
  }

  std::shared_ptr<WgState> wg_;
  std::shared_ptr<NetstackQueue> queue_;
  std::uint16_t dial_port_;
  std::vector<OneShot<AppResult<std::vector<Ipv4>>>::Sender> held_;
  std::vector<std::thread> bridges_;
};

}  // namespace hv::test
