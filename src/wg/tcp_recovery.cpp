#include "wg/tcp_recovery.h"

#include <algorithm>

#include "lwip/def.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "wg/tcp_segment.h"

namespace hv {
namespace {

constexpr std::size_t kMaxRanges = 64;

std::uint32_t seq_of(const tcp_seg* seg) { return lwip_ntohl(seg->tcphdr->seqno); }
std::uint32_t end_of(const tcp_seg* seg) { return seq_of(seg) + TCP_TCPLEN(seg); }

// The queued segment that starts at `seq`, sent or not.
const tcp_seg* segment_at(const tcp_pcb* pcb, std::uint32_t seq) {
  for (const tcp_seg* list : {pcb->unacked, pcb->unsent})
    for (const tcp_seg* s = list; s; s = s->next)
      if (seq_of(s) == seq) return s;
  return nullptr;
}

}  // namespace

void TcpRecovery::before_segment(const tcp_pcb* pcb, const TcpSegment& segment) {
  if (!pcb) return;
  snd_nxt_before_ = pcb->snd_nxt;
  lastack_before_ = pcb->lastack;
  cwnd_before_ = pcb->cwnd;
  note_sacks(segment);
}

void TcpRecovery::note_sacks(const TcpSegment& segment) {
  bool added = false;
  segment.each_option([&](std::uint8_t kind, std::span<const std::uint8_t> body) {
    if (kind != kTcpOptionSack || body.size() % 8 != 0) return true;
    for (std::size_t b = 0; b < body.size(); b += 8) {
      std::uint32_t left = load_be32(body, b), right = load_be32(body, b + 4);
      if (TCP_SEQ_LT(left, right)) {
        sacked_.push_back({left, right});
        added = true;
      }
    }
    return true;
  });
  if (!added) return;
  // Sorted and merged, counted from the lowest left edge (all lie within one window).
  std::uint32_t base = sacked_.front().left;
  for (const auto& r : sacked_)
    if (TCP_SEQ_LT(r.left, base)) base = r.left;
  std::sort(sacked_.begin(), sacked_.end(), [base](const Range& a, const Range& b) { return a.left - base < b.left - base; });
  std::vector<Range> merged;
  for (const auto& r : sacked_) {
    if (!merged.empty() && TCP_SEQ_LEQ(r.left, merged.back().right)) {
      if (TCP_SEQ_GT(r.right, merged.back().right)) merged.back().right = r.right;
    } else {
      merged.push_back(r);
    }
  }
  if (merged.size() > kMaxRanges) merged.resize(kMaxRanges);
  sacked_ = std::move(merged);
}

bool TcpRecovery::held(std::uint32_t left, std::uint32_t right) const {
  return std::any_of(sacked_.begin(), sacked_.end(),
                     [&](const Range& r) { return TCP_SEQ_LEQ(r.left, left) && TCP_SEQ_LEQ(right, r.right); });
}

void TcpRecovery::send_holes(tcp_pcb* pcb) {
  if (sacked_.empty()) return;
  std::uint32_t high = sacked_.front().right;
  for (const auto& r : sacked_)
    if (TCP_SEQ_GT(r.right, high)) high = r.right;
  std::uint32_t window = std::min<std::uint32_t>(pcb->cwnd, pcb->snd_wnd);
  bool moved = false;
  for (tcp_seg** link = &pcb->unacked; *link;) {
    tcp_seg* seg = *link;
    std::uint32_t start = seq_of(seg), end = end_of(seg);
    if (TCP_SEQ_GT(end, high)) break;  // nothing is known above the highest byte held
    if (TCP_SEQ_LT(start, resent_up_to_) || held(start, end)) {
      link = &seg->next;
      continue;
    }
    // Only what the window lets go at once (lwIP's own test): a later acknowledgement
    // brings the rest.
    if (start - pcb->lastack + seg->len > window) break;
    // Into the unsent queue at its place, as lwIP's own retransmission does; the output
    // that follows sends it.
    *link = seg->next;
    tcp_seg** at = &pcb->unsent;
    while (*at && TCP_SEQ_LT(seq_of(*at), start)) at = &(*at)->next;
    seg->next = *at;
    *at = seg;
    if (!seg->next) pcb->unsent_oversize = 0;  // lwIP must not append new data to it
    resent_up_to_ = end;
    ++retransmissions_;
    moved = true;
  }
  if (moved) pcb->rttest = 0;  // no round-trip sample from a segment sent twice
}

void TcpRecovery::after_segment(tcp_pcb* pcb) {
  if (!pcb) {
    active_ = false;
    sacked_.clear();
    return;
  }
  // Only what lies between the cumulative acknowledgement and the next byte to send counts.
  std::erase_if(sacked_, [&](const Range& r) {
    return TCP_SEQ_LEQ(r.right, pcb->lastack) || TCP_SEQ_GT(r.right, pcb->snd_nxt);
  });
  for (auto& r : sacked_)
    if (TCP_SEQ_LT(r.left, pcb->lastack)) r.left = pcb->lastack;

  if (pcb->flags & TF_RTO) {
    // The time-out resends everything in flight; its slow start must not end in a jump to
    // the threshold at the next acknowledgement, which lwIP makes while in fast recovery.
    if (active_) tcp_clear_flags(pcb, TF_INFR);
    active_ = false;
    return;
  }
  bool lwip_recovering = (pcb->flags & TF_INFR) != 0;
  if (!active_) {
    if (!lwip_recovering) return;
    // lwIP has just sent the segment at the cumulative acknowledgement again.
    active_ = true;
    recover_ = snd_nxt_before_;
    const tcp_seg* first = segment_at(pcb, pcb->lastack);
    resent_up_to_ = first ? end_of(first) : pcb->lastack;
  } else if (!lwip_recovering) {
    // lwIP left recovery at an acknowledgement of new data; short of `recover_` it is partial.
    if (!TCP_SEQ_LT(pcb->lastack, recover_)) {
      active_ = false;
      return;
    }
    tcp_set_flags(pcb, TF_INFR);
    // lwIP dropped the window to the threshold; keep the inflated one, less what this
    // acknowledgement took out of flight, plus the segment about to be sent again.
    std::uint32_t acked = pcb->lastack - lastack_before_;
    std::uint32_t cwnd = cwnd_before_ > acked ? cwnd_before_ - acked : 0;
    if (acked >= pcb->mss) cwnd += pcb->mss;
    pcb->cwnd = tcpwnd_size_t(std::max<std::uint32_t>(cwnd, pcb->mss));
    pcb->rtime = 0;
    // The segment the acknowledgement points at is lost, unless it is already on its way again.
    if (pcb->unacked && TCP_SEQ_GEQ(seq_of(pcb->unacked), resent_up_to_) && tcp_rexmit(pcb) == ERR_OK) {
      const tcp_seg* first = segment_at(pcb, pcb->lastack);
      if (first) resent_up_to_ = end_of(first);
      ++retransmissions_;
    }
  } else if (sacked_.empty()) {
    return;  // duplicates with nothing new to learn: lwIP inflates the window itself
  }
  send_holes(pcb);
  tcp_output(pcb);
  keep_unsent_new(pcb);
}

void TcpRecovery::keep_unsent_new(tcp_pcb* pcb) {
  // lwIP's time-out puts the unacknowledged queue in front of the unsent one and sends them
  // in that order, so nothing sent before may wait in the unsent queue: a segment sent again
  // that the output could not take (the interface refused it) goes back among the
  // unacknowledged ones, and the time-out covers it.
  while (pcb->unsent && TCP_SEQ_LT(seq_of(pcb->unsent), pcb->snd_nxt)) {
    tcp_seg* seg = pcb->unsent;
    pcb->unsent = seg->next;
    tcp_seg** at = &pcb->unacked;
    while (*at && TCP_SEQ_LT(seq_of(*at), seq_of(seg))) at = &(*at)->next;
    seg->next = *at;
    *at = seg;
    if (pcb->rtime < 0) pcb->rtime = 0;
  }
  if (!pcb->unsent) pcb->unsent_oversize = 0;
}

}  // namespace hv
