// The netstack task: start steps, the loop with its timer tick, datagram handling and
// commands, and the stop with its 0.8 s grace for open connections. Everything runs on the
// netstack strand; the command queue is read by a small pump task that hands over one
// command at a time and wakes the loop, so the loop itself waits on one signal only.
#include "wg/netstack.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "lib/encoding.h"
#include "lib/resolver.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/timeouts.h"
#include "wg/keys.h"
#include "wg/peer.h"
#include "wg/route.h"
#include "wg/tunnel_dns.h"
#include "wg/tunnel_tcp.h"
#include "wg/undecryptable.h"

namespace hv {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using udp = asio::ip::udp;

constexpr auto kTick = 250ms;
constexpr auto kStopGrace = 800ms;
// The same bound the route decision waits for an answer: a later one would be thrown away.
constexpr auto kLookupDeadline = 3s;
constexpr std::size_t kDatagramBuffer = 2048;
constexpr int kDrainPerPass = 64;
// Datagrams handed to the system in one call each way (sendmmsg, recvmmsg): the calls, not
// the bytes, are what a busy tunnel spends its time on.
constexpr std::size_t kBatch = 32;
constexpr int kSocketBuffer = 4 << 20;

std::atomic<std::uint32_t> g_tunnel_counter{1};

void log_line(const std::string& text) {
  std::string line = "wg: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

struct Device {
  std::deque<std::vector<std::uint8_t>> inbound, outbound;
  std::uint16_t mtu = kDefaultWgMtu;
};

// The kernel's default UDP buffers hold about ninety datagrams: a burst from a fast peer
// overflows them while the loop is busy, and each datagram lost there costs a TCP
// retransmission. Larger ones where the system allows (beyond its limit only with the
// network administration capability, as wireguard-go does).
void enlarge_socket_buffers(int fd) {
  int size = kSocketBuffer;
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}})
    if (::setsockopt(fd, SOL_SOCKET, force, &size, sizeof size) != 0) ::setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
}

err_t device_output(netif* nif, pbuf* p, const ip4_addr_t*) {
  auto* dev = static_cast<Device*>(nif->state);
  std::vector<std::uint8_t> packet(p->tot_len);
  pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
  dev->outbound.push_back(std::move(packet));
  return ERR_OK;
}

err_t device_init(netif* nif) {
  nif->output = device_output;
  nif->mtu = static_cast<Device*>(nif->state)->mtu;
  nif->flags = NETIF_FLAG_LINK_UP;
  nif->name[0] = 'w';
  nif->name[1] = 'g';
  return ERR_OK;
}

// What the command pump and the readiness handlers share with the loop.
struct Signals {
  explicit Signals(asio::any_io_executor ex) : wake(std::make_shared<Wake>(ex)), taken(ex) {}
  std::shared_ptr<Wake> wake;
  Wake taken;  // the loop took the command the pump handed over
  std::deque<NetstackCommand> commands;
  bool queue_closed = false;
  bool done = false;
  bool udp_armed = false, udp_ready = false;
  asio::cancellation_signal pump_cancel;
};

Task<void> pump_commands(std::shared_ptr<NetstackQueue> queue, std::shared_ptr<Signals> s) {
  for (;;) {
    auto got = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    if (s->done) co_return;
    if (std::get<0>(got)) {
      s->queue_closed = true;
      s->wake->notify();
      co_return;
    }
    s->commands.push_back(std::move(std::get<1>(got)));
    s->wake->notify();
    while (!s->commands.empty() && !s->done) co_await s->taken.wait(1h);
    if (s->done) co_return;
  }
}

// Commands nobody will read go with their reply senders, which answers each caller as a
// stopped tunnel does ("The WireGuard tunnel has stopped.", the empty status). A closed
// channel keeps what it buffered until the channel itself goes, which a caller holding it
// while it waits for the reply would put off for ever; so the buffer is emptied here first.
// A command sent between the two calls stays in the closed channel and goes with it: callers
// let go of the channel before they wait (route.cpp, lifecycle.cpp).
void drop_queued_commands(NetstackQueue& queue) {
  queue.reset();  // drops what is buffered and cancels sends waiting for room
  queue.close();  // later sends fail at once
}

struct TunnelLookup {
  OneShot<AppResult<std::vector<Ipv4>>>::Sender reply;
  std::string host;
  std::size_t handle = 0;
  Clock::time_point deadline;
};

class Netstack {
 public:
  Netstack(asio::any_io_executor ex, WgConfig config, std::shared_ptr<NetstackQueue> queue)
      : ex_(ex), config_(std::move(config)), queue_(std::move(queue)), socket_(ex), signals_(std::make_shared<Signals>(ex)) {}
  ~Netstack();

  Task<AppResult<void>> start();
  Task<void> run();

 private:
  Task<void> send(std::span<const std::uint8_t> datagram);
  Task<void> send_batch(std::size_t count);
  void note_initiation(std::span<const std::uint8_t> datagram);
  Task<void> tick();
  void poll_stack();
  Task<void> flush_outbound();
  Task<void> drain_datagrams();
  Task<void> handle_datagram(std::span<const std::uint8_t> datagram);
  void handle_command(NetstackCommand& cmd);
  void begin_stop();
  void collect_lookups();
  void expire_lookups();
  void arm_udp();

  asio::any_io_executor ex_;
  WgConfig config_;
  std::shared_ptr<NetstackQueue> queue_;
  std::unique_ptr<wg::Peer> peer_;
  std::uint32_t tunnel_index_ = 0;
  udp::endpoint endpoint_;
  std::string endpoint_text_;
  udp::socket socket_;
  Device device_;
  netif netif_{};
  bool netif_added_ = false;
  std::unique_ptr<TunnelResolver> resolver_;
  TunnelConnections conns_;
  std::vector<TunnelLookup> lookups_;
  std::shared_ptr<Signals> signals_;
  // Datagram buffers for one batch each way, and the lengths of the ones filled.
  std::vector<std::uint8_t> rx_ = std::vector<std::uint8_t>(kBatch * kDatagramBuffer);
  std::vector<std::uint8_t> tx_ = std::vector<std::uint8_t>(kBatch * kDatagramBuffer);
  std::array<std::size_t, kBatch> tx_len_{};
  std::vector<std::uint8_t> dec_ = std::vector<std::uint8_t>(kDatagramBuffer);
  std::vector<std::uint8_t> timer_buf_ = std::vector<std::uint8_t>(kDatagramBuffer);
  std::vector<std::uint8_t> scratch_;
  std::uint32_t handshakes_ = 0;
  std::uint32_t sessions_ = 1;
  std::uint16_t next_port_ = 49152;
  Clock::time_point last_tick_{};
  std::optional<Clock::duration> last_age_;
  std::optional<Clock::time_point> stop_deadline_;
  std::optional<UndecryptableStats> undecryptable_;
};

Netstack::~Netstack() {
  // Everything the stack holds for this task goes with it: sockets first, then the
  // interface. Pending answers are dropped unanswered.
  abort_tunnel_connections(conns_);
  for (auto& c : conns_) {
    boost::system::error_code ec;
    c->pipe.close(ec);
  }
  conns_.clear();
  lookups_.clear();
  resolver_.reset();
  if (netif_added_) netif_remove(&netif_);
  signals_->done = true;
  signals_->taken.notify();
  signals_->pump_cancel.emit(asio::cancellation_type::terminal);
  signals_->commands.clear();
  if (queue_) drop_queued_commands(*queue_);
  boost::system::error_code ec;
  socket_.close(ec);
}

Task<AppResult<void>> Netstack::start() {
  // 1. Keys.
  auto priv = decode_wg_key(std::string_view(config_.private_key.data(), config_.private_key.size()), "private key");
  if (!priv) co_return unexpected(priv.error());
  auto pub = decode_wg_key(config_.peer_public_key, "peer public key");
  if (!pub) co_return unexpected(pub.error());
  // The options live in this coroutine's frame: their keys are wiped when moved into the
  // peer (and by their own destructors on the early returns), not left in the freed frame.
  wg::PeerOptions o;
  std::copy(priv->begin(), priv->end(), o.private_key.b.begin());
  std::copy(pub->begin(), pub->end(), o.peer_public.begin());
  if (config_.preshared_key &&
      !trim_unicode(std::string_view(config_.preshared_key->data(), config_.preshared_key->size())).empty()) {
    auto psk = decode_wg_key(std::string_view(config_.preshared_key->data(), config_.preshared_key->size()), "preshared key");
    if (!psk) co_return unexpected(psk.error());
    o.preshared_key.emplace();
    std::copy(psk->begin(), psk->end(), o.preshared_key->b.begin());
  }
  // 2, 3. The tunnel index and the protocol state.
  tunnel_index_ = g_tunnel_counter.fetch_add(1) % (1u << 24);
  o.tunnel_index = tunnel_index_;
  if (config_.persistent_keepalive) o.persistent_keepalive = config_.persistent_keepalive;
  peer_ = std::make_unique<wg::Peer>(std::move(o));

  // 4. The endpoint, resolved once.
  auto split = split_endpoint(config_.endpoint);
  if (!split) co_return unexpected(AppError::other(fmt::format("Cannot resolve {}: invalid port", config_.endpoint)));
  auto resolve = [host = split->first, port = split->second] { return resolve_host(host, port); };
  auto answer = co_await run_blocking(std::move(resolve));
  if (!answer.ok())
    co_return unexpected(AppError::other(fmt::format("Cannot resolve {}: {}", config_.endpoint, answer.error_text())));
  auto v4 = collect_ipv4_addrs(answer.addrs);
  if (v4.empty()) co_return unexpected(AppError::other(fmt::format("{} has no IPv4 address to dial.", config_.endpoint)));
  endpoint_ = udp::endpoint(asio::ip::address_v4(asio::ip::address_v4::bytes_type{v4[0][0], v4[0][1], v4[0][2], v4[0][3]}),
                            split->second);
  endpoint_text_ = fmt::format("{}:{}", format_ipv4(v4[0]), split->second);

  // 5. The socket, which sends only to the peer and hears only from it.
  boost::system::error_code ec;
  socket_.open(udp::v4(), ec);
  if (!ec) socket_.bind(udp::endpoint(udp::v4(), 0), ec);
  if (!ec) socket_.connect(endpoint_, ec);
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) co_return unexpected(AppError::io(std::error_code(ec)));
  enlarge_socket_buffers(socket_.native_handle());

  // 6. The stack's interface: the tunnel address with prefix 0, so every destination is on it.
  start_lwip_once();
  device_.mtu = config_.mtu.value_or(kDefaultWgMtu);
  ip4_addr_t addr, mask, gw;
  std::uint32_t a;
  std::memcpy(&a, config_.address.data(), 4);
  ip4_addr_set_u32(&addr, a);
  ip4_addr_set_u32(&mask, 0);
  ip4_addr_set_u32(&gw, 0);
  if (!netif_add(&netif_, &addr, &mask, &gw, &device_, device_init, ip_input))
    co_return unexpected(AppError::other("The tunnel's network interface could not be created."));
  netif_added_ = true;
  netif_set_up(&netif_);
  std::optional<Ipv4> dns;
  for (const auto& entry : config_.dns) {
    if (auto ip = parse_ipv4(trim_unicode(entry))) {
      dns = *ip;
      break;
    }
  }
  resolver_ = std::make_unique<TunnelResolver>(&netif_, dns);

  // 7. The first handshake.
  auto init = peer_->format_handshake_initiation(timer_buf_, false);
  if (init.kind == wg::Outcome::Kind::Network) co_await send(init.bytes);

  // 8.
  last_tick_ = Clock::now();
  scratch_.resize(kTunnelChunk);
  undecryptable_.emplace(tunnel_index_);
  co_return AppResult<void>{};
}

void Netstack::note_initiation(std::span<const std::uint8_t> datagram) {
  if (datagram.size() == wg::kInitiationSize && datagram[0] == wg::kTypeInitiation)
    log_line(fmt::format("handshake {} sent to {}", ++handshakes_, endpoint_text_));
}

Task<void> Netstack::send(std::span<const std::uint8_t> datagram) {
  note_initiation(datagram);
  boost::system::error_code ec;
  socket_.send(asio::buffer(datagram.data(), datagram.size()), 0, ec);
  if (ec == asio::error::would_block) {
    auto buffer = asio::buffer(datagram.data(), datagram.size());
    co_await socket_.async_send(buffer, asio::as_tuple(asio::use_awaitable));
  }
  // Other send failures are left to the protocol's own retries.
}

void Netstack::poll_stack() {
  while (!device_.inbound.empty()) {
    auto& packet = device_.inbound.front();
    pbuf* p = pbuf_alloc(PBUF_RAW, std::uint16_t(packet.size()), PBUF_RAM);
    if (p) {
      std::memcpy(p->payload, packet.data(), packet.size());
      auto seg = tcp_segment(packet);
      auto* conn = seg ? connection_for_segment(conns_, *seg) : nullptr;
      if (conn) conn->recovery.before_segment(conn->pcb, *seg);
      if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
      if (conn) conn->recovery.after_segment(conn->pcb);
    }
    device_.inbound.pop_front();
  }
  sys_check_timeouts();
}

Task<void> Netstack::flush_outbound() {
  drop_superseded_acks(device_.outbound);
  while (!device_.outbound.empty()) {
    std::size_t count = 0;
    while (count < kBatch && !device_.outbound.empty()) {
      std::vector<std::uint8_t> packet = std::move(device_.outbound.front());
      device_.outbound.pop_front();
      auto slot = std::span<std::uint8_t>(tx_).subspan(count * kDatagramBuffer, kDatagramBuffer);
      auto r = peer_->encapsulate(packet, slot);
      if (r.kind == wg::Outcome::Kind::Network) {
        note_initiation(r.bytes);
        if (r.bytes.data() != slot.data()) std::memmove(slot.data(), r.bytes.data(), r.bytes.size());
        tx_len_[count++] = r.bytes.size();
      } else if (r.kind == wg::Outcome::Kind::Error) {
        log_line(fmt::format("cannot encrypt a packet: {}", wg::error_name(r.error)));
      }
    }
    co_await send_batch(count);
  }
}

Task<void> Netstack::send_batch(std::size_t count) {
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  for (std::size_t i = 0; i < count; ++i) {
    iov[i] = {tx_.data() + i * kDatagramBuffer, tx_len_[i]};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (std::size_t done = 0; done < count;) {
    int n = ::sendmmsg(socket_.native_handle(), msgs.data() + done, unsigned(count - done), MSG_DONTWAIT);
    if (n > 0) {
      done += std::size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      co_await socket_.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    } else {
      ++done;  // this one is lost: the protocol's own retries cover it, as for a lost datagram
    }
  }
}

Task<void> Netstack::handle_datagram(std::span<const std::uint8_t> datagram) {
  auto r = peer_->decapsulate(datagram, dec_);
  if (r.kind == wg::Outcome::Kind::Error) {
    // Dropped, and counted.
    note_undecryptable_datagram(*undecryptable_, r.error, datagram);
    co_return;
  }
  while (r.kind == wg::Outcome::Kind::Network) {
    co_await send(r.bytes);
    r = peer_->decapsulate({}, dec_);
  }
  if (r.kind == wg::Outcome::Kind::TunnelV4 || r.kind == wg::Outcome::Kind::TunnelV6)
    device_.inbound.emplace_back(r.bytes.begin(), r.bytes.end());
}

void Netstack::arm_udp() {
  auto s = signals_;
  if (s->udp_armed) return;
  s->udp_armed = true;
  socket_.async_wait(udp::socket::wait_read, [s](boost::system::error_code ec) {
    s->udp_armed = false;
    if (!ec) s->udp_ready = true;
    s->wake->notify();
  });
}

Task<void> Netstack::drain_datagrams() {
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  for (std::size_t i = 0; i < kBatch; ++i) {
    iov[i] = {rx_.data() + i * kDatagramBuffer, kDatagramBuffer};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (int taken = 0; taken <= kDrainPerPass;) {
    int n = ::recvmmsg(socket_.native_handle(), msgs.data(), unsigned(kBatch), MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && taken == 0)
        log_line(fmt::format("the socket failed: {}", std::system_category().message(errno)));
      break;
    }
    for (int i = 0; i < n; ++i) {
      // A datagram longer than the buffer is cut short; decryption then refuses it.
      std::size_t len = msgs[i].msg_len;
      co_await handle_datagram(std::span<const std::uint8_t>(rx_.data() + std::size_t(i) * kDatagramBuffer, len));
    }
    taken += n;
    if (std::size_t(n) < kBatch) break;
  }
}

Task<void> Netstack::tick() {
  last_tick_ = Clock::now();
  bool expired = false;
  auto r = peer_->update_timers(timer_buf_);
  if (r.kind == wg::Outcome::Kind::Network) co_await send(r.bytes);
  else if (r.kind == wg::Outcome::Kind::Error && r.error == wg::WgError::ConnectionExpired) expired = true;
  if (expired) {
    log_line("the session expired; starting a new handshake");
    auto init = peer_->format_handshake_initiation(timer_buf_, true);
    if (init.kind == wg::Outcome::Kind::Network) co_await send(init.bytes);
  }
  auto age = peer_->time_since_last_handshake();
  if (!last_age_ && age) log_line("session established");
  else if (last_age_ && age && *age < *last_age_)
    log_line(fmt::format("session {} established (replacing the last)", ++sessions_));
  last_age_ = age;
  expire_tunnel_connects(conns_);
  expire_lookups();
  report_undecryptable_datagrams(*undecryptable_);
  resolver_->retry(Clock::now());
}

void Netstack::collect_lookups() {
  std::erase_if(lookups_, [this](TunnelLookup& l) {
    auto r = resolver_->result(l.handle);
    if (std::holds_alternative<TunnelResolver::Pending>(r)) return false;
    resolver_->cancel(l.handle);
    if (std::holds_alternative<TunnelResolver::Failed>(r)) {
      l.reply.send(unexpected(AppError::other(fmt::format("The tunnel's resolver does not know {}.", l.host))));
    } else if (auto& addrs = std::get<std::vector<Ipv4>>(r); addrs.empty()) {
      l.reply.send(unexpected(AppError::other(fmt::format("The tunnel's resolver returned no IPv4 address for {}.", l.host))));
    } else {
      l.reply.send(std::move(addrs));
    }
    return true;
  });
}

void Netstack::expire_lookups() {
  auto now = Clock::now();
  std::erase_if(lookups_, [&](TunnelLookup& l) {
    if (now < l.deadline) return false;
    resolver_->cancel(l.handle);
    l.reply.send(unexpected(AppError::other(fmt::format("The tunnel's resolver did not answer about {}.", l.host))));
    return true;
  });
}

void Netstack::handle_command(NetstackCommand& cmd) {
  if (auto* open = std::get_if<NetstackOpen>(&cmd)) {
    open_tunnel_connection(open->addr, open->port, std::move(open->reply), conns_, &netif_, next_port_, signals_->wake,
                           ex_);
  } else if (auto* look = std::get_if<NetstackLookup>(&cmd)) {
    if (!resolver_->has_server()) {
      look->reply.send(unexpected(AppError::other("This tunnel names no DNS server.")));
      return;
    }
    auto handle = resolver_->start(look->host, Clock::now());
    if (!handle) {
      look->reply.send(unexpected(
          AppError::other(fmt::format("Cannot look up {} through the tunnel: {}", look->host, handle.error()))));
      return;
    }
    lookups_.push_back(TunnelLookup{std::move(look->reply), look->host, *handle, Clock::now() + kLookupDeadline});
  } else if (auto* status = std::get_if<NetstackStatusRequest>(&cmd)) {
    NetstackStatus st;
    if (auto age = peer_->time_since_last_handshake())
      st.last_handshake_secs = std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(*age).count());
    for (const auto& c : conns_)
      if (!c->close_start) st.connections.push_back(c->text());
    st.tx_bytes = peer_->tx_bytes();
    st.rx_bytes = peer_->rx_bytes();
    status->reply.send(std::move(st));
  } else {
    begin_stop();
  }
}

void Netstack::begin_stop() {
  if (stop_deadline_) return;
  stop_deadline_ = Clock::now() + kStopGrace;
  close_tunnel_connections(conns_);
}

Task<void> Netstack::run() {
  auto ex = ex_;
  {
    auto pump = pump_commands(queue_, signals_);
    asio::co_spawn(ex, std::move(pump), asio::bind_cancellation_slot(signals_->pump_cancel.slot(), asio::detached));
  }
  auto& s = *signals_;
  for (;;) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    auto now = Clock::now();
    if (now - last_tick_ >= kTick) co_await tick();
    poll_stack();
    co_await flush_outbound();
    poll_tunnel_connects(conns_, scratch_);
    if (!lookups_.empty()) collect_lookups();
    prune_tunnel_connections(conns_);
    // What the pump just wrote goes out now rather than after the wait.
    co_await flush_outbound();
    now = Clock::now();
    if (stop_deadline_) {
      if (conns_.empty()) co_return;
      if (now >= *stop_deadline_) {
        abort_tunnel_connections(conns_);
        poll_stack();
        co_await flush_outbound();
        co_return;
      }
    }
    Clock::duration wait = std::max<Clock::duration>(Clock::duration::zero(), kTick - (now - last_tick_));
    std::uint32_t stack_ms = sys_timeouts_sleeptime();
    if (stack_ms != SYS_TIMEOUTS_SLEEPTIME_INFINITE) wait = std::min<Clock::duration>(wait, std::chrono::milliseconds(stack_ms));
    if (stop_deadline_) wait = std::min<Clock::duration>(wait, std::max<Clock::duration>(Clock::duration::zero(), *stop_deadline_ - now));
    bool command_ready = !stop_deadline_ && (!s.commands.empty() || s.queue_closed);
    if (command_ready || s.udp_ready) wait = Clock::duration::zero();
    arm_udp();
    co_await s.wake->wait(wait);
    if (s.udp_ready) {
      s.udp_ready = false;
      co_await drain_datagrams();
    }
    if (!stop_deadline_) {
      if (!s.commands.empty()) {
        NetstackCommand cmd = std::move(s.commands.front());
        s.commands.pop_front();
        s.taken.notify();
        handle_command(cmd);
        if (stop_deadline_ && conns_.empty()) co_return;
      } else if (s.queue_closed) {
        begin_stop();
        if (conns_.empty()) co_return;
      }
    }
  }
}

Task<AppResult<void>> run_netstack(WgConfig config, std::shared_ptr<NetstackQueue> queue,
                                   OneShot<AppResult<void>>::Sender started) {
  auto ex = co_await asio::this_coro::executor;
  auto ns = std::make_unique<Netstack>(ex, std::move(config), std::move(queue));
  auto r = co_await ns->start();
  if (!r) {
    started.send(unexpected(r.error()));
    co_return r;
  }
  started.send(AppResult<void>{});
  co_await ns->run();
  co_return AppResult<void>{};
}

}  // namespace

void start_lwip_once() {
  static std::once_flag once;
  std::call_once(once, [] { lwip_init(); });
}

asio::strand<asio::any_io_executor>& netstack_strand() {
  // A thread of its own: the loop, its sockets, timers and pipes and every lwIP call stay on
  // it, so a busy tunnel does not hand each datagram's work from one worker of the runtime
  // to another (every hand-over wakes a thread, which costs more than the datagram's crypto).
  // Never destroyed, like the runtime: a task may still run while the process exits.
  static auto* thread = new asio::thread_pool(1);
  static asio::strand<asio::any_io_executor> strand(thread->get_executor());
  return strand;
}

std::optional<std::pair<std::string, std::uint16_t>> split_endpoint(std::string_view endpoint) {
  auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(endpoint.substr(0, colon));
  auto port_text = endpoint.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + std::uint32_t(c - '0');
  }
  if (port > 65535) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair<std::string, std::uint16_t>(std::move(host), std::uint16_t(port));
}

Task<std::optional<AppResult<void>>> NetstackHandle::started() { return started_->wait(); }

Task<bool> NetstackHandle::ended_within(std::chrono::steady_clock::duration limit) {
  if (ended()) co_return true;
  auto r = co_await ended_->wait(limit);
  co_return r.has_value() || ended();
}

void NetstackHandle::abort() {
  asio::post(netstack_strand(), [c = cancel_] { c->emit(asio::cancellation_type::terminal); });
}

std::shared_ptr<NetstackHandle> start_netstack(WgConfig config, std::shared_ptr<NetstackQueue> commands) {
  auto& strand = netstack_strand();
  auto h = std::make_shared<NetstackHandle>();
  auto ended = std::make_shared<OneShot<bool>::Sender>(h->ended_);
  auto flag = h->ended_flag_;
  auto task = run_netstack(std::move(config), std::move(commands), OneShot<AppResult<void>>::Sender(h->started_));
  // The completion holds the cancellation signal: the task's frames refer to it until the
  // task is over, which may be after the caller dropped the handle.
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(h->cancel_->slot(), [ended, flag, signal = h->cancel_](
                                                                      std::exception_ptr, AppResult<void>) {
                   flag->store(true);
                   ended->send(true);
                 }));
  return h;
}

}  // namespace hv
