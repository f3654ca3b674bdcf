// The tunnel's TCP senders recover from several losses in one window without waiting for
// the retransmission time-out: two lwIP sockets joined by an in-memory wire that drops
// chosen data segments once. The wire never runs lwIP's slow timer (the one that fires
// time-outs), so a hole that only a time-out would fill leaves the transfer short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include <boost/asio/post.hpp>

#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/ip.h"
#include "wg/netstack.h"
#include "wg/tcp_recovery.h"
#include "wg/tcp_segment.h"

namespace hv {
namespace {

using Packet = std::vector<std::uint8_t>;

template <class F>
void on_netstack_strand(F f) {
  std::promise<void> done;
  asio::post(netstack_strand(), [&] {
    f();
    done.set_value();
  });
  done.get_future().get();
}

// The data a TCP segment carries, and its sequence number.
struct Segment {
  std::size_t payload = 0;
  std::uint32_t seq = 0;
};
Segment segment_of(const Packet& p) {
  auto seg = tcp_segment(p);
  return seg ? Segment{seg->payload(), seg->seq()} : Segment{};
}

// lwIP's time-out puts the whole unacknowledged queue in front of the unsent one and
// sends them in that order: it needs every unsent segment above every unacknowledged one
// and the unsent queue sorted, or it sends nothing at the head of its window and waits
// for good.
bool queues_in_order(const tcp_pcb* pcb) {
  std::optional<std::uint32_t> last;
  for (const tcp_seg* list : {pcb->unacked, pcb->unsent})
    for (const tcp_seg* seg = list; seg; seg = seg->next) {
      std::uint32_t seq = lwip_ntohl(seg->tcphdr->seqno);
      if (last && !TCP_SEQ_LT(*last, seq)) return false;
      last = seq;
    }
  return true;
}

// Overwrites the SACK options of a TCP segment with no-operation options (the stack does not
// check checksums on this path).
void blank_sack_options(Packet& p) {
  std::size_t ip = std::size_t(p[0] & 0x0f) * 4;
  std::size_t end = ip + std::size_t(p[ip + 12] >> 4) * 4;
  for (std::size_t i = ip + 20; i < end;) {
    if (p[i] == 0) break;
    if (p[i] == 1) {
      ++i;
      continue;
    }
    std::size_t len = p[i + 1];
    if (len < 2) break;
    if (p[i] == 5) std::fill(p.begin() + std::ptrdiff_t(i), p.begin() + std::ptrdiff_t(i + len), std::uint8_t(1));
    i += len;
  }
}

struct Wire {
  netif sender{}, receiver{};
  std::deque<Packet> to_receiver, to_sender;
  tcp_pcb* listener = nullptr;
  tcp_pcb* client = nullptr;
  tcp_pcb* server = nullptr;
  std::size_t received = 0;
  bool use_recovery = true;
  bool strip_sack = false;  // the receiver's selective acknowledgements blanked out on the way
  int data_rounds = 0;      // passes that carried data to the receiver
  tcpwnd_size_t cwnd_cap = 0;  // the sender's congestion window held down to this, when set
  // Times the sender's queues were out of order (see `queues_in_order`).
  int out_of_order = 0;
  TcpRecovery recovery;
  std::set<std::uint32_t> drop_once;  // sequence numbers of data segments lost on their first trip
  std::set<std::uint32_t> seen;
  std::optional<std::uint32_t> drop_twice;  // a data segment lost on its first two trips
  int dropped_twice = 0;
  std::optional<std::bernoulli_distribution> lose;      // any data segment, at random
  std::optional<std::bernoulli_distribution> lose_ack;  // any segment to the sender, at random
  std::mt19937 rng;
  std::vector<std::uint8_t> stream;  // what the receiver read, when kept
  bool keep_stream = false;
  // The receiving application reads only while the wire is quiet, so the window it offers
  // shrinks to nothing in between.
  bool slow_reader = false;
  std::size_t unread = 0;

  static err_t output(netif* nif, pbuf* p, const ip4_addr_t*) {
    auto* w = static_cast<Wire*>(nif->state);
    Packet packet(p->tot_len);
    pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
    (nif == &w->sender ? w->to_receiver : w->to_sender).push_back(std::move(packet));
    return ERR_OK;
  }
  static err_t init(netif* nif) {
    nif->output = output;
    nif->mtu = 1420;
    nif->flags = NETIF_FLAG_LINK_UP;
    return ERR_OK;
  }
  static void input(netif* nif, const Packet& packet) {
    pbuf* p = pbuf_alloc(PBUF_RAW, std::uint16_t(packet.size()), PBUF_RAM);
    std::memcpy(p->payload, packet.data(), packet.size());
    if (nif->input(p, nif) != ERR_OK) pbuf_free(p);
  }

  void add(netif& nif, std::uint32_t addr_host_order) {
    ip4_addr_t addr, mask, gw;
    ip4_addr_set_u32(&addr, lwip_htonl(addr_host_order));
    ip4_addr_set_u32(&mask, 0);
    ip4_addr_set_u32(&gw, 0);
    ASSERT_TRUE(netif_add(&nif, &addr, &mask, &gw, this, init, ip_input));
    netif_set_up(&nif);
  }

  // Moves packets both ways until the wire is quiet; delayed acknowledgements go out on
  // lwIP's fast timer, which is run whenever nothing else moves.
  void run() {
    for (int idle = 0; idle < 2;) {
      if (to_receiver.empty() && to_sender.empty()) {
        tcp_fasttmr();
        ++idle;
        continue;
      }
      idle = 0;
      bool data = false;
      while (!to_receiver.empty()) {
        Packet p = std::move(to_receiver.front());
        to_receiver.pop_front();
        auto s = segment_of(p);
        data = data || s.payload > 0;
        if (s.payload > 0 && drop_once.count(s.seq) && seen.insert(s.seq).second) continue;
        if (s.payload > 0 && drop_twice && s.seq == *drop_twice && dropped_twice++ < 2) continue;
        if (s.payload > 0 && lose && (*lose)(rng)) continue;
        input(&receiver, p);
      }
      data_rounds += data;
      while (!to_sender.empty()) {
        Packet p = std::move(to_sender.front());
        to_sender.pop_front();
        if (strip_sack) blank_sack_options(p);
        if (lose_ack && (*lose_ack)(rng)) continue;
        auto seg = tcp_segment(p);
        if (use_recovery && seg) recovery.before_segment(client, *seg);
        input(&sender, p);
        if (use_recovery) recovery.after_segment(client);
        if (client && cwnd_cap && client->cwnd > cwnd_cap) client->cwnd = cwnd_cap;
        if (client && !queues_in_order(client)) ++out_of_order;
      }
    }
  }

  void send(std::size_t bytes) {
    std::vector<std::uint8_t> chunk(bytes, 'x');
    ASSERT_EQ(tcp_write(client, chunk.data(), std::uint16_t(bytes), TCP_WRITE_FLAG_COPY), ERR_OK);
    tcp_output(client);
  }
};

err_t count_received(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* w = static_cast<Wire*>(arg);
  if (!p) return ERR_OK;
  w->received += p->tot_len;
  if (w->slow_reader) w->unread += p->tot_len;
  else tcp_recved(pcb, p->tot_len);
  if (w->keep_stream) {
    std::size_t at = w->stream.size();
    w->stream.resize(at + p->tot_len);
    pbuf_copy_partial(p, w->stream.data() + at, p->tot_len, 0);
  }
  pbuf_free(p);
  return ERR_OK;
}

err_t accepted(void* arg, tcp_pcb* pcb, err_t) {
  auto* w = static_cast<Wire*>(arg);
  w->server = pcb;
  tcp_arg(pcb, w);
  tcp_recv(pcb, count_received);
  return ERR_OK;
}

// What a window-loss case sends first, without loss, so the congestion window is wide open.
constexpr std::size_t kWarmUp = 400 * TCP_MSS;

// Both interfaces, a listener on the receiving one and a connection to it, which then
// carries `warm_up` bytes (a multiple of 40 segments) without loss.
void open_wire(Wire& w, std::size_t warm_up = 0) {
  start_lwip_once();
  w.add(w.sender, 0x0a4d0001);
  w.add(w.receiver, 0x0a4d0002);
  w.listener = tcp_new_ip_type(IPADDR_TYPE_V4);
  tcp_bind_netif(w.listener, &w.receiver);
  ASSERT_EQ(tcp_bind(w.listener, netif_ip_addr4(&w.receiver), 9000), ERR_OK);
  w.listener = tcp_listen(w.listener);
  tcp_arg(w.listener, &w);
  tcp_accept(w.listener, accepted);
  w.client = tcp_new_ip_type(IPADDR_TYPE_V4);
  tcp_bind_netif(w.client, &w.sender);
  tcp_nagle_disable(w.client);
  ASSERT_EQ(tcp_connect(w.client, netif_ip_addr4(&w.receiver), 9000, nullptr), ERR_OK);
  w.run();
  ASSERT_NE(w.server, nullptr);
  for (std::size_t sent = 0; sent < warm_up; sent += 40 * TCP_MSS) {
    w.send(40 * TCP_MSS);
    w.run();
  }
  ASSERT_EQ(w.received, warm_up);
}

void close_wire(Wire& w) {
  on_netstack_strand([&] {
    for (tcp_pcb* pcb : {w.client, w.server}) {
      if (!pcb) continue;
      tcp_arg(pcb, nullptr);
      tcp_recv(pcb, nullptr);
      tcp_abort(pcb);
    }
    if (w.listener) tcp_close(w.listener);
    netif_remove(&w.sender);
    netif_remove(&w.receiver);
  });
}

struct LossCase {
  const char* label;
  bool use_recovery;
  bool strip_sack;
  bool completes;
  std::uint64_t retransmissions;
  int data_rounds;  // from the window with the losses to the last hole filled
};

class WgTcpRecovery : public ::testing::TestWithParam<LossCase> {};

// A window of 40 segments loses its 5th, 15th and 25th, and nothing follows it: lwIP
// alone sends the first hole again at the third duplicate, leaves recovery at the partial
// acknowledgement that follows, and then has no duplicates left to find the other two.
TEST_P(WgTcpRecovery, ThreeHolesInOneWindow) {
  const auto& c = GetParam();
  Wire w;
  w.use_recovery = c.use_recovery;
  w.strip_sack = c.strip_sack;
  constexpr std::size_t kSegments = 40;
  on_netstack_strand([&] {
    open_wire(w, kWarmUp);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(w.client->cwnd, kSegments * TCP_MSS);

    std::uint32_t next = w.client->snd_nxt;
    for (std::uint32_t n : {4u, 14u, 24u}) w.drop_once.insert(next + n * TCP_MSS);
    int rounds_before = w.data_rounds;
    for (std::size_t i = 0; i < kSegments; ++i) w.send(TCP_MSS);
    w.run();
    w.data_rounds -= rounds_before;
  });
  EXPECT_EQ(w.received == kWarmUp + kSegments * TCP_MSS, c.completes) << w.received - kWarmUp << " bytes arrived";
  EXPECT_EQ(w.seen.size(), 3u);
  EXPECT_EQ(w.recovery.retransmissions(), c.retransmissions);
  EXPECT_EQ(w.data_rounds, c.data_rounds);
  close_wire(w);
}

INSTANTIATE_TEST_SUITE_P(Cases, WgTcpRecovery,
                         ::testing::Values(
                             // The selective acknowledgements name all three holes at once.
                             LossCase{"Sack", true, false, true, 2, 2},
                             // Without them, one hole per partial acknowledgement.
                             LossCase{"PartialAcknowledgements", true, true, true, 2, 4},
                             // lwIP on its own, to show the wire finds the fault.
                             LossCase{"LwipAlone", false, false, false, 0, 2}),
                         [](const auto& info) { return std::string(info.param.label); });

// Holes the selective acknowledgements reveal beyond the congestion window wait for it, and
// the time-out that the lost second sending of the first hole calls for still recovers:
// a hole sent again out of turn while the window could not take it would have sat in the
// unsent queue, and the time-out would then have put it behind later data for good.
TEST(WgTcpRecoveryWindow, HolesBeyondTheWindowWaitAndATimeOutStillRecovers) {
  Wire w;
  constexpr std::size_t kSegments = 40;
  on_netstack_strand([&] {
    open_wire(w, kWarmUp);
    ASSERT_FALSE(HasFatalFailure());
    std::uint32_t next = w.client->snd_nxt;
    w.drop_twice = next + 4 * TCP_MSS;
    for (std::uint32_t n : {4u, 20u, 30u}) w.drop_once.insert(next + n * TCP_MSS);
    w.cwnd_cap = 4 * TCP_MSS;
    for (std::size_t i = 0; i < kSegments; ++i) w.send(TCP_MSS);
    for (int ticks = 0; w.received < kWarmUp + kSegments * TCP_MSS && ticks < 4000; ++ticks) {
      w.run();
      tcp_tmr();
    }
  });
  EXPECT_EQ(w.received, kWarmUp + kSegments * TCP_MSS);
  EXPECT_EQ(w.out_of_order, 0);
  close_wire(w);
}

struct RandomLossCase {
  const char* label;
  double loss;
  double ack_loss;
  bool strip_sack;
  unsigned seed;
  bool slow_reader = false;
};

class WgTcpRandomLoss : public ::testing::TestWithParam<RandomLossCase> {};

// Any data segment lost at random, first sendings and second ones alike, with lwIP's timers
// running (time-outs included) whenever the wire is quiet: every byte arrives once and in
// order, whatever mix of duplicates, selective acknowledgements and time-outs it took.
TEST_P(WgTcpRandomLoss, TheStreamArrivesIntact) {
  const auto& c = GetParam();
  constexpr std::size_t kBytes = 3 << 20;
  Wire w;
  w.strip_sack = c.strip_sack;
  w.slow_reader = c.slow_reader;
  w.keep_stream = true;
  std::vector<std::uint8_t> sent(kBytes);
  std::mt19937 pattern(c.seed);
  for (auto& b : sent) b = std::uint8_t(pattern());
  on_netstack_strand([&] {
    open_wire(w);
    ASSERT_FALSE(HasFatalFailure());
    w.rng.seed(c.seed);
    w.lose.emplace(c.loss);
    w.lose_ack.emplace(c.ack_loss);
    std::size_t written = 0;
    for (int quiet = 0; w.received < kBytes && quiet < 4000;) {
      while (written < kBytes && tcp_sndbuf(w.client) >= TCP_MSS && tcp_sndqueuelen(w.client) < TCP_SND_QUEUELEN / 2) {
        auto n = std::min<std::size_t>({kBytes - written, tcp_sndbuf(w.client), 16 * TCP_MSS});
        ASSERT_EQ(tcp_write(w.client, sent.data() + written, std::uint16_t(n), TCP_WRITE_FLAG_COPY), ERR_OK);
        written += n;
      }
      tcp_output(w.client);
      std::size_t before = w.received;
      w.run();
      if (w.received == before) {
        if (w.unread) {
          tcp_recved(w.server, std::uint16_t(std::min<std::size_t>(w.unread, 0xffff)));
          w.unread -= std::min<std::size_t>(w.unread, 0xffff);
          continue;
        }
        tcp_tmr();  // time passes only while the wire is quiet
        ++quiet;
      } else {
        quiet = 0;
      }
    }
  });
  ASSERT_EQ(w.received, kBytes);
  EXPECT_TRUE(w.stream == sent) << "the stream arrived changed";
  EXPECT_EQ(w.out_of_order, 0);
  if (!c.strip_sack) {
    EXPECT_GT(w.recovery.retransmissions(), 0u);
  }
  close_wire(w);
}

INSTANTIATE_TEST_SUITE_P(Cases, WgTcpRandomLoss,
                         ::testing::Values(RandomLossCase{"Sack2Percent", 0.02, 0, false, 1},
                                           RandomLossCase{"Sack10Percent", 0.10, 0, false, 2},
                                           RandomLossCase{"Sack30Percent", 0.30, 0, false, 5},
                                           RandomLossCase{"SackAndAcksLost", 0.10, 0.20, false, 6},
                                           RandomLossCase{"SackAndAcksLostOther", 0.05, 0.40, false, 7},
                                           RandomLossCase{"SackSlowReader", 0.10, 0.10, false, 9, true},
                                           RandomLossCase{"NoSackSlowReader", 0.10, 0.10, true, 10, true},
                                           RandomLossCase{"NoSack2Percent", 0.02, 0, true, 3},
                                           RandomLossCase{"NoSack10Percent", 0.10, 0, true, 4},
                                           RandomLossCase{"NoSackAndAcksLost", 0.10, 0.20, true, 8}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace hv
