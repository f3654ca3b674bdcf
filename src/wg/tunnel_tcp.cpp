// Tunnel TCP connections on lwIP's raw TCP interface. Every function here runs on the
// netstack strand, which is the only place lwIP is called from.
#include "wg/tunnel_tcp.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "wg/tcp_segment.h"

namespace hv {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> g_connect_timeout_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kTunnelConnectTimeout).count()};

// A connect ends at its deadline or at the far end's answer, never at lwIP's SYN count: lwIP
// sends a SYN again at a fixed interval (the 1 s we start every socket at) and gives up after
// TCP_SYNMAXRTX of them, about 6 s, which it reports like a reset. Each retransmission here
// doubles the interval, as other stacks do (SYNs at 0, 1, 3, 7 and 15 s), so lwIP's count is
// not reached before the deadline.
constexpr int kSynIntervalTicks = 1000 / TCP_SLOW_INTERVAL;
constexpr int kSynDoublings = 6;  // the interval stops growing at 64 s
constexpr std::int16_t syn_interval_ticks(int retransmissions) {
  return std::int16_t(kSynIntervalTicks << std::min(retransmissions, kSynDoublings));
}
// When lwIP would give up: its last SYN's interval after the first SYN.
constexpr std::chrono::milliseconds syn_give_up() {
  int ticks = 0;
  for (int i = 0; i < TCP_SYNMAXRTX; ++i) ticks += syn_interval_ticks(i);
  return std::chrono::milliseconds(ticks * TCP_SLOW_INTERVAL);
}
static_assert(syn_give_up() > kTunnelConnectTimeout + std::chrono::seconds(1),
              "lwIP would stop sending SYNs before the connect deadline");

bool state_is(const tcp_pcb* pcb, std::initializer_list<tcp_state> states) {
  for (auto s : states)
    if (pcb->state == s) return true;
  return false;
}
// Closed for good as far as the connection is concerned: CLOSED, LISTEN or TIME-WAIT.
bool finished_state(const tcp_pcb* pcb) { return state_is(pcb, {CLOSED, LISTEN, TIME_WAIT}); }

void detach(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
}

void abort_pcb(TunnelConnection& c) {
  if (!c.pcb) return;
  detach(c.pcb);
  tcp_abort(c.pcb);  // sends a reset where the state calls for one
  c.pcb = nullptr;
}

void answer(TunnelConnection& c, AppResult<UniqueFd> r) {
  if (!c.reply_pending) return;
  c.reply_pending = false;
  c.reply.send(std::move(r));
}

// The bytes of a chain of received pbufs. Not `tot_len`: it is 16 bits wide, and a chain of
// what a caller has not read yet grows up to the whole 1 MiB window.
std::size_t chain_bytes(const pbuf* p) {
  std::size_t n = 0;
  for (; p; p = p->next) n += p->len;
  return n;
}

void give_window(tcp_pcb* pcb, std::size_t bytes) {
  while (pcb && bytes > 0) {
    std::size_t n = std::min<std::size_t>(bytes, 0xffff);
    tcp_recved(pcb, std::uint16_t(n));
    bytes -= n;
  }
}

err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
  auto* c = static_cast<TunnelConnection*>(arg);
  if (!p) {
    if (c) c->remote_done = true;
    return ERR_OK;
  }
  if (!c || err != ERR_OK || c->caller_gone) {
    // Nobody will read it: take it out of the window at once.
    give_window(pcb, chain_bytes(p));
    pbuf_free(p);
    return ERR_OK;
  }
  if (c->inbound) pbuf_cat(c->inbound, p);
  else c->inbound = p;
  return ERR_OK;
}

void on_err(void* arg, err_t err) {
  // lwIP has already freed the socket.
  if (auto* c = static_cast<TunnelConnection*>(arg)) {
    c->pcb = nullptr;
    c->dropped_by = err;
  }
}

// Called right after lwIP's retransmission check, at every slow tick while connecting.
err_t on_connect_poll(void*, tcp_pcb* pcb) {
  if (pcb->state == SYN_SENT) pcb->rto = syn_interval_ticks(pcb->nrtx);
  return ERR_OK;
}

err_t on_connected(void* arg, tcp_pcb* pcb, err_t) {
  tcp_poll(pcb, nullptr, 0);
  // The backed-off interval was the SYN's. Data starts from the first one again, or from 3 s
  // when a SYN had to be sent again (RFC 6298, 5.7); the first round trip measured sets it.
  pcb->rto = pcb->nrtx > 0 ? std::int16_t(3000 / TCP_SLOW_INTERVAL) : syn_interval_ticks(0);
  if (auto* c = static_cast<TunnelConnection*>(arg)) c->established = true;
  return ERR_OK;
}

const char* connect_error_text(err_t e) {
  switch (e) {
    case ERR_RTE: return "unaddressable destination";
    case ERR_VAL:
    case ERR_ISCONN:
    case ERR_USE: return "invalid state";
    case ERR_MEM:
    case ERR_BUF: return "out of memory";
    // lwIP's own texts exist only in its debug builds.
    case ERR_ABRT: return "connection aborted";
    case ERR_CLSD: return "connection closed";
    default: return "the stack failed";
  }
}

void arm(const std::shared_ptr<TunnelConnection>& c, bool read) {
  bool& armed = read ? c->read_armed : c->write_armed;
  if (armed || !c->pipe.is_open()) return;
  armed = true;
  auto what = read ? asio::local::stream_protocol::socket::wait_read : asio::local::stream_protocol::socket::wait_write;
  c->pipe.async_wait(what, [c, read](boost::system::error_code) {
    (read ? c->read_armed : c->write_armed) = false;
    c->wake->notify();
  });
}

// Received segments go out to the pipe gathered, many at a time: a write per segment wakes the
// caller for each one.
constexpr std::size_t kDeliverGather = 64;

// Far end to caller: as much received data as the pipe takes now.
void deliver(const std::shared_ptr<TunnelConnection>& c) {
  int fd = c->pipe.native_handle();
  while (c->inbound) {
    std::array<iovec, kDeliverGather> iov{};
    std::size_t parts = 0;
    std::size_t offset = c->inbound_offset;
    for (pbuf* q = c->inbound; q && parts < iov.size(); q = q->next, offset = 0)
      if (q->len > offset) iov[parts++] = {static_cast<std::uint8_t*>(q->payload) + offset, std::size_t(q->len) - offset};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = parts;
    ssize_t w = parts ? ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) : 0;
    if (w < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        arm(c, false);
        return;
      }
      if (errno == EINTR) continue;
      // The caller closed its end: what the far end sends has nowhere to go.
      c->caller_gone = true;
      c->local_done = true;
      give_window(c->pcb, chain_bytes(c->inbound) - c->inbound_offset);
      pbuf_free(c->inbound);
      c->inbound = nullptr;
      c->inbound_offset = 0;
      return;
    }
    give_window(c->pcb, std::size_t(w));
    // Drop what went out: whole pbufs from the head, then an offset into the next.
    for (std::size_t left = std::size_t(w); left > 0 || (c->inbound && c->inbound_offset == c->inbound->len);) {
      pbuf* q = c->inbound;
      std::size_t rest = q->len - c->inbound_offset;
      if (left < rest) {
        c->inbound_offset += left;
        break;
      }
      left -= rest;
      // Unlink the head; the chain's reference to the next pbuf passes to us.
      c->inbound = q->next;
      q->next = nullptr;
      q->tot_len = q->len;
      pbuf_free(q);
      c->inbound_offset = 0;
      if (!c->inbound) break;
    }
  }
  if (c->remote_done && !c->pipe_shut && c->pipe.is_open()) {
    ::shutdown(fd, SHUT_WR);
    c->pipe_shut = true;
  }
}

// Caller to far end: as much of the pipe as the socket takes now.
void transmit(const std::shared_ptr<TunnelConnection>& c, std::vector<std::uint8_t>& scratch) {
  int fd = c->pipe.native_handle();
  bool wrote = false;
  for (;;) {
    if (!c->pcb || !state_is(c->pcb, {ESTABLISHED, CLOSE_WAIT})) break;
    if (c->outbound_offset < c->outbound.size()) {
      std::size_t space = tcp_sndbuf(c->pcb);
      std::size_t n = std::min(space, c->outbound.size() - c->outbound_offset);
      if (n == 0 || tcp_sndqueuelen(c->pcb) >= TCP_SND_QUEUELEN - 4) break;
      err_t e = tcp_write(c->pcb, c->outbound.data() + c->outbound_offset, std::uint16_t(n), TCP_WRITE_FLAG_COPY);
      if (e == ERR_MEM) break;  // the socket's queue is full: the rest waits
      if (e != ERR_OK) {
        c->local_done = true;
        c->outbound.clear();
        c->outbound_offset = 0;
        break;
      }
      wrote = true;
      c->outbound_offset += n;
      continue;
    }
    c->outbound.clear();
    c->outbound_offset = 0;
    if (c->local_done) break;
    ssize_t r = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      arm(c, true);
      break;
    }
    if (r <= 0) {
      c->local_done = true;
      break;
    }
    c->outbound.assign(scratch.begin(), scratch.begin() + r);
  }
  if (wrote && c->pcb) tcp_output(c->pcb);
}

}  // namespace

Task<void> Wake::wait(std::chrono::steady_clock::duration limit) {
  if (!signalled_) {
    timer_.expires_after(limit);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  signalled_ = false;
}

std::chrono::milliseconds tunnel_connect_timeout() { return std::chrono::milliseconds(g_connect_timeout_ms.load()); }

void set_tunnel_connect_timeout_for_tests(std::chrono::milliseconds limit) { g_connect_timeout_ms.store(limit.count()); }

TunnelConnection::~TunnelConnection() {
  abort_pcb(*this);
  if (inbound) pbuf_free(inbound);
}

std::string TunnelConnection::text() const { return fmt::format("{}:{}", format_ipv4(addr), port); }

void open_tunnel_connection(const Ipv4& addr, std::uint16_t port, OneShot<AppResult<UniqueFd>>::Sender reply,
                            TunnelConnections& conns, ::netif* nif, std::uint16_t& next_port,
                            const std::shared_ptr<Wake>& wake, asio::any_io_executor ex) {
  auto target = fmt::format("{}:{}", format_ipv4(addr), port);
  auto fail = [&](const std::string& why) {
    reply.send(unexpected(AppError::other(fmt::format("Cannot open a connection through the tunnel to {}: {}", target, why))));
  };
  auto c = std::make_shared<TunnelConnection>(ex);
  c->addr = addr;
  c->port = port;
  c->wake = wake;
  c->pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (!c->pcb) return fail("out of memory");
  // lwIP starts every socket at a 3 s retransmission time-out, the old standard; today's is
  // 1 s. Until the round trip is measured a few times that is what a loss in the first window
  // of a fast transfer costs.
  c->pcb->rto = c->pcb->sv = syn_interval_ticks(0);
  tcp_bind_netif(c->pcb, nif);
  // Ports are handed out in turn; one still held by a live connection is skipped, as is one
  // the stack still keeps (a closing socket).
  err_t bound = ERR_USE;
  for (int tries = 0; tries < 16384 && bound != ERR_OK; ++tries) {
    std::uint16_t candidate = next_port;
    next_port = next_port == 65535 ? 49152 : std::uint16_t(next_port + 1);
    bool in_use = false;
    for (const auto& other : conns)
      if (other->local_port == candidate) in_use = true;
    if (in_use) continue;
    bound = tcp_bind(c->pcb, netif_ip_addr4(nif), candidate);
    if (bound == ERR_OK) c->local_port = candidate;
  }
  if (bound != ERR_OK) {
    abort_pcb(*c);
    return fail("no free local port");
  }
  tcp_arg(c->pcb, c.get());
  tcp_recv(c->pcb, on_recv);
  tcp_err(c->pcb, on_err);
  tcp_poll(c->pcb, on_connect_poll, 1);
  tcp_nagle_disable(c->pcb);
  ip_addr_t dst;
  std::uint32_t v;
  std::memcpy(&v, addr.data(), 4);
  ip_addr_set_ip4_u32(&dst, v);
  err_t e = tcp_connect(c->pcb, &dst, port, on_connected);
  if (e != ERR_OK) {
    abort_pcb(*c);
    return fail(connect_error_text(e));
  }
  auto pipe = make_stream_pipe();
  if (!pipe) {
    abort_pcb(*c);
    return fail(pipe.error().message());
  }
  boost::system::error_code ec;
  c->pipe.assign(asio::local::stream_protocol(), pipe->first.release(), ec);
  c->caller = std::move(pipe->second);
  c->reply = std::move(reply);
  c->reply_pending = true;
  c->connect_deadline = Clock::now() + tunnel_connect_timeout();
  conns.push_back(std::move(c));
}

TunnelConnection* connection_for_segment(const TunnelConnections& conns, const TcpSegment& segment) {
  for (const auto& c : conns)
    if (c->pcb && c->local_port == segment.dst_port()) return c.get();
  return nullptr;
}

namespace {

struct BareAck {
  std::uint64_t flow;  // destination address and both ports
  std::uint32_t ack;
};

std::optional<BareAck> bare_ack(const std::vector<std::uint8_t>& p) {
  auto seg = tcp_segment(p);
  if (!seg || seg->payload() > 0) return std::nullopt;
  constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10, kUrg = 0x20;
  if (!(seg->flags() & kAck) || (seg->flags() & (kFin | kSyn | kRst | kUrg))) return std::nullopt;
  bool sack = false;  // SACK blocks: the far end's recovery reads them
  seg->each_option([&](std::uint8_t kind, std::span<const std::uint8_t>) { return !(sack = kind == kTcpOptionSack); });
  if (sack) return std::nullopt;
  return BareAck{std::uint64_t(seg->dst_addr()) << 32 | std::uint32_t(seg->src_port()) << 16 | seg->dst_port(), seg->ack()};
}

}  // namespace

void drop_superseded_acks(std::deque<std::vector<std::uint8_t>>& packets) {
  if (packets.size() < 2) return;
  std::vector<BareAck> latest;  // per connection, the last bare acknowledgement seen from the back
  std::vector<bool> drop(packets.size(), false);
  bool any = false;
  for (std::size_t i = packets.size(); i-- > 0;) {
    auto a = bare_ack(packets[i]);
    if (!a) continue;
    auto it = std::find_if(latest.begin(), latest.end(), [&](const BareAck& b) { return b.flow == a->flow; });
    if (it == latest.end()) {
      latest.push_back(*a);
    } else if (std::int32_t(a->ack - it->ack) < 0) {
      drop[i] = true;
      any = true;
    } else {
      it->ack = a->ack;
    }
  }
  if (!any) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < packets.size(); ++i)
    if (!drop[i]) packets[kept++] = std::move(packets[i]);
  packets.resize(kept);
}

void expire_tunnel_connects(TunnelConnections& conns) {
  auto now = Clock::now();
  for (auto& c : conns)
    if (c->reply_pending && now >= c->connect_deadline) {
      answer(*c, unexpected(AppError::other("Timed out waiting for the far end to answer through the tunnel.")));
      c->local_done = true;
      // No FIN for a connect that never completed.
      abort_pcb(*c);
    }
}

void poll_tunnel_connects(TunnelConnections& conns, std::vector<std::uint8_t>& scratch) {
  auto now = Clock::now();
  for (auto& c : conns) {
    if (c->reply_pending) {
      if (!c->pcb && c->dropped_by != ERR_OK && c->dropped_by != ERR_RST) {
        // lwIP let the socket go for a reason of its own (memory, say): no answer came, so
        // this is no refusal.
        answer(*c, unexpected(AppError::other(fmt::format("Cannot open a connection through the tunnel to {}: {}",
                                                          c->text(), connect_error_text(err_t(c->dropped_by))))));
        c->local_done = true;
      } else if (!c->pcb || finished_state(c->pcb)) {
        answer(*c, unexpected(AppError::other("The far end refused the connection through the tunnel.")));
        c->local_done = true;
      } else if (state_is(c->pcb, {ESTABLISHED, CLOSE_WAIT})) {
        c->established = true;
        answer(*c, std::move(c->caller));
      }
    }
    if (c->established) {
      deliver(c);
      transmit(c, scratch);
    }
    if (c->local_done && c->outbound_offset >= c->outbound.size() && !c->close_start) {
      c->close_start = now;
      if (c->pcb && state_is(c->pcb, {ESTABLISHED, CLOSE_WAIT, SYN_RCVD})) {
        tcp_shutdown(c->pcb, 0, 1);  // a FIN after the data; receiving goes on
      } else {
        abort_pcb(*c);
      }
    }
    if (c->close_start && now - *c->close_start >= kTunnelLingerLimit && c->pcb && !finished_state(c->pcb)) abort_pcb(*c);
  }
}

void prune_tunnel_connections(TunnelConnections& conns) {
  std::erase_if(conns, [](const std::shared_ptr<TunnelConnection>& c) {
    if (c->reply_pending) return false;
    bool unread = c->inbound && !c->caller_gone && c->pipe.is_open();
    if (c->pcb && !finished_state(c->pcb)) return false;
    if (unread && c->established) return false;
    if (c->pcb) {
      // TIME-WAIT: lwIP keeps the socket and frees it itself.
      detach(c->pcb);
      c->pcb = nullptr;
    }
    boost::system::error_code ec;
    c->pipe.close(ec);
    return true;
  });
}

void close_tunnel_connections(TunnelConnections& conns) {
  for (auto& c : conns) {
    if (!c->pcb) continue;
    if (state_is(c->pcb, {ESTABLISHED, SYN_RCVD, CLOSE_WAIT})) tcp_shutdown(c->pcb, 0, 1);
    else if (state_is(c->pcb, {SYN_SENT, LISTEN})) abort_pcb(*c);
  }
}

void abort_tunnel_connections(TunnelConnections& conns) {
  for (auto& c : conns) abort_pcb(*c);
}

}  // namespace hv
