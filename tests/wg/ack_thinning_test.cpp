// Bare acknowledgements that a later one in the same batch supersedes are left out; the
// ones that tell the far end something of their own stay.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "wg/tunnel_tcp.h"

namespace hv {
namespace {

using Packet = std::vector<std::uint8_t>;

// Builds batches of IPv4 TCP segments from short descriptions, passes each batch through
// drop_superseded_acks and compares what remains with the segments the case expects. The batch is
// thinned in place, and the expected packets are built again from the same descriptions, so a kept
// packet must come through unchanged and in its order.
struct Seg {
  std::uint16_t src_port = 49152;
  std::uint32_t ack = 1000;
  std::uint8_t flags = 0x10;  // ACK
  std::size_t payload = 0;
  bool sack = false;
};

// An IPv4 TCP segment from 10.0.0.2 to 10.0.0.1:22 (checksums left zero: nothing reads them).
Packet segment(const Seg& s) {
  std::size_t tcp = s.sack ? 32 : 20;
  std::size_t total = 20 + tcp + s.payload;
  Packet p(total, 0);
  p[0] = 0x45;
  p[2] = std::uint8_t(total >> 8);
  p[3] = std::uint8_t(total);
  p[8] = 64;
  p[9] = 6;
  std::uint8_t src[4] = {10, 0, 0, 2}, dst[4] = {10, 0, 0, 1};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  p[20] = std::uint8_t(s.src_port >> 8);
  p[21] = std::uint8_t(s.src_port);
  // Ports are big-endian; 22 fits the low byte, so p[22] stays zero.
  p[23] = 22;
  for (int k = 0; k < 4; ++k) p[28 + std::size_t(k)] = std::uint8_t(s.ack >> (24 - 8 * k));
  // The header length counts 32-bit words in the high four bits: 20 bytes give 0x50, 32 bytes give
  // 0x80.
  p[32] = std::uint8_t((tcp / 4) << 4);
  p[33] = s.flags;
  if (s.sack) {
    // Two one-byte no-ops pad the 10-byte SACK option to 12, a whole number of words; its one
    // block runs from 0x1000 to 0x2000.
    Packet opt = {1, 1, 5, 10, 0, 0, 0x10, 0, 0, 0, 0x20, 0};
    std::copy(opt.begin(), opt.end(), p.begin() + 40);
  }
  return p;
}

struct ThinCase {
  const char* label;
  std::vector<Seg> batch;
  std::vector<std::size_t> kept;  // indexes into the batch, in order
};

class WgAckThinning : public ::testing::TestWithParam<ThinCase> {};

TEST_P(WgAckThinning, KeepsWhatSaysSomethingNew) {
  const auto& c = GetParam();
  std::deque<Packet> packets;
  for (const auto& s : c.batch) packets.push_back(segment(s));
  drop_superseded_acks(packets);
  std::deque<Packet> want;
  for (auto i : c.kept) want.push_back(segment(c.batch[i]));
  EXPECT_EQ(packets, want);
}

// Acknowledgements are ordered modulo 2^32: 0x10 lies 0x20 past 0xfffffff0, so the wrapped pair
// keeps just the second. Flags 0x11 are FIN with ACK.
INSTANTIATE_TEST_SUITE_P(
    Cases, WgAckThinning,
    ::testing::Values(
        ThinCase{"RisingAcksKeepTheLast", {{.ack = 1000}, {.ack = 3760}, {.ack = 6520}}, {2}},
        ThinCase{"DuplicatesStay", {{.ack = 1000}, {.ack = 1000}, {.ack = 1000}}, {0, 1, 2}},
        ThinCase{"SackBlocksStay", {{.ack = 1000, .sack = true}, {.ack = 3760}}, {0, 1}},
        ThinCase{"EachConnectionOnItsOwn", {{.src_port = 49152, .ack = 1000}, {.src_port = 49153, .ack = 900}}, {0, 1}},
        ThinCase{"DataAndFinStay",
                 {{.ack = 1000, .payload = 100}, {.ack = 1100, .flags = 0x11}, {.ack = 1200}},
                 {0, 1, 2}},
        ThinCase{"AcrossTheSequenceWrap", {{.ack = 0xfffffff0u}, {.ack = 0x10}}, {1}},
        ThinCase{"AnOlderAckAfterANewerOneStays", {{.ack = 3760}, {.ack = 1000}}, {0, 1}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace hv
