// Loss recovery for the tunnel's TCP senders, carried on past where lwIP stops.
//
// lwIP finds a loss at the third duplicate acknowledgement and sends that one segment
// again, but it leaves recovery at the first acknowledgement of new data, even one that
// covers only part of what was in flight, and it reads no selective acknowledgements.
// Several datagrams lost in one window (a peer whose socket buffer overflows drops them in
// runs) then cost a retransmission time-out each after the first: 150 ms at least, and the
// window starts again from one segment.
//
// This keeps the socket in recovery until everything that was in flight when the loss was
// found is acknowledged, and sends holes again as they become known:
//   - from the receiver's selective acknowledgements (SACK, which lwIP offers in its SYN):
//     every unacknowledged segment below the highest byte the receiver holds, and not held
//     itself, goes out once per recovery;
//   - without them, at each partial acknowledgement: the segment it points at (NewReno).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "wg/tcp_segment.h"

struct tcp_pcb;

namespace hv {

class TcpRecovery {
 public:
  // Around lwIP's handling of each segment that arrives for the socket.
  void before_segment(const tcp_pcb* pcb, const TcpSegment& segment);
  // `pcb` is null when lwIP freed the socket while handling the segment.
  void after_segment(tcp_pcb* pcb);

  // Segments this sent again (lwIP's own first one not counted), for the tests.
  std::uint64_t retransmissions() const { return retransmissions_; }

 private:
  struct Range {
    std::uint32_t left, right;  // [left, right) in sequence space
  };
  void note_sacks(const TcpSegment& segment);
  bool held(std::uint32_t left, std::uint32_t right) const;
  void send_holes(tcp_pcb* pcb);
  void keep_unsent_new(tcp_pcb* pcb);

  bool active_ = false;
  std::uint32_t recover_ = 0;      // the next sequence number to send when the loss was found
  std::uint32_t resent_up_to_ = 0;  // holes below this were sent again in this recovery
  std::uint32_t snd_nxt_before_ = 0, lastack_before_ = 0, cwnd_before_ = 0;
  std::vector<Range> sacked_;  // what the receiver holds above the cumulative acknowledgement
  std::uint64_t retransmissions_ = 0;
};

}  // namespace hv
