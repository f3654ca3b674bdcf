// The undecryptable-datagram record on its own: the detail line's fields, the verdict on
// the session index, the cap of eight detail lines and the summaries at the tick.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wg/undecryptable.h"

namespace hv {
namespace {

using wg::WgError;
using Bytes = std::vector<std::uint8_t>;

// A datagram of `size` bytes with message type `type` and `index` in bytes 4 to 7 (as far
// as they fit).
Bytes datagram(std::uint8_t type, std::uint32_t index, std::size_t size = 32) {
  Bytes d(size, 0);
  d[0] = type;
  for (std::size_t i = 0; i < 4 && 4 + i < size; ++i) d[4 + i] = std::uint8_t(index >> (8 * i));
  return d;
}

struct Recorded {
  UndecryptableStats stats;
  std::vector<std::string> lines;
  explicit Recorded(std::uint32_t tunnel_index) : stats(tunnel_index) {
    stats.write = [this](const std::string& l) { lines.push_back(l); };
  }
};

struct DetailCase {
  const char* label;
  std::uint32_t tunnel_index;
  WgError kind;
  Bytes bytes;
  std::string line;
};

class WgUndecryptableDetail : public ::testing::TestWithParam<DetailCase> {};

TEST_P(WgUndecryptableDetail, Line) {
  Recorded r(GetParam().tunnel_index);
  note_undecryptable_datagram(r.stats, GetParam().kind, GetParam().bytes);
  EXPECT_EQ(r.lines, std::vector<std::string>{GetParam().line});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WgUndecryptableDetail,
    ::testing::Values(
        DetailCase{"OneByte", 5, WgError::IncorrectPacketLength, Bytes{4},
                   "wg: undecryptable datagram: IncorrectPacketLength, type 4, 1 bytes, addressed to session none — "
                   "unreadable"},
        DetailCase{"Empty", 5, WgError::IncorrectPacketLength, Bytes{},
                   "wg: undecryptable datagram: IncorrectPacketLength, type 0, 0 bytes, addressed to session none — "
                   "unreadable"},
        DetailCase{"SevenBytes", 5, WgError::IncorrectPacketLength, datagram(4, 1296, 7),
                   "wg: undecryptable datagram: IncorrectPacketLength, type 4, 7 bytes, addressed to session none — "
                   "unreadable"},
        DetailCase{"Ours", 5, WgError::InvalidAeadTag, datagram(4, 1296),
                   "wg: undecryptable datagram: InvalidAeadTag, type 4, 32 bytes, addressed to session 1296 — ours"},
        DetailCase{"NotOurs", 4, WgError::WrongIndex, datagram(4, 1296),
                   "wg: undecryptable datagram: WrongIndex, type 4, 32 bytes, addressed to session 1296 — NOT ours "
                   "(we issue 4xx, this says 5xx)"},
        // The same bytes are read whatever the type claims.
        DetailCase{"AnyType", 7, WgError::WrongPacketType, datagram(200, 0xFFFFFFFF, 8),
                   "wg: undecryptable datagram: WrongPacketType, type 200, 8 bytes, addressed to session 4294967295 — "
                   "NOT ours (we issue 7xx, this says 16777215xx)"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(WgUndecryptable, EightDetailLinesThenSummariesOnly) {
  Recorded r(5);
  // A tick before anything arrived writes nothing.
  report_undecryptable_datagrams(r.stats);
  EXPECT_TRUE(r.lines.empty());

  for (int i = 0; i < 7; ++i) note_undecryptable_datagram(r.stats, WgError::InvalidMac, datagram(1, 1296));
  for (int i = 0; i < 3; ++i) note_undecryptable_datagram(r.stats, WgError::DuplicateCounter, datagram(4, 1296));
  ASSERT_EQ(r.lines.size(), 8u);
  EXPECT_EQ(r.lines[7].rfind("wg: undecryptable datagram: DuplicateCounter, type 4, ", 0), 0u) << r.lines[7];
  report_undecryptable_datagrams(r.stats);
  ASSERT_EQ(r.lines.size(), 9u);
  EXPECT_EQ(r.lines[8],
            "wg: 10 datagram(s) dropped as undecryptable (10 in total: DuplicateCounter x3, InvalidMac x7)");
  EXPECT_EQ(r.stats.detail_lines, 8u);

  // A tick with nothing new writes nothing.
  report_undecryptable_datagrams(r.stats);
  EXPECT_EQ(r.lines.size(), 9u);

  // Later failures: no detail line; the summary counts the new ones and keeps the totals.
  note_undecryptable_datagram(r.stats, WgError::InvalidAeadTag, datagram(4, 1296));
  note_undecryptable_datagram(r.stats, WgError::InvalidMac, Bytes{1});
  EXPECT_EQ(r.lines.size(), 9u);
  report_undecryptable_datagrams(r.stats);
  ASSERT_EQ(r.lines.size(), 10u);
  EXPECT_EQ(r.lines[9], "wg: 2 datagram(s) dropped as undecryptable (12 in total: DuplicateCounter x3, "
                        "InvalidAeadTag x1, InvalidMac x8)");
  report_undecryptable_datagrams(r.stats);
  EXPECT_EQ(r.lines.size(), 10u);
}

}  // namespace
}  // namespace hv
