// The clean-mode interpreter against a table of byte streams: each case is fed to a fresh
// interpreter, chunk by chunk, and the output of the chunks (and, where asked, of finish)
// is compared with the text the terminal showed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/encoding.h"
#include "logging/line_cleaner.h"

namespace hv {
namespace {

// One interpreter takes all the chunks, so a sequence or a character cut between two of them is
// carried over. Output accumulates in one string, which hides which chunk produced it.
std::string run(const std::vector<std::string>& chunks, bool finish = false,
                std::optional<std::string_view> stamp = std::nullopt) {
  LineCleaner c;
  std::string out;
  for (const auto& ch : chunks) c.feed(as_bytes(ch), stamp, out);
  if (finish) c.finish(out);
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> chunks;
  std::string expected;
  // Off by default, so a row without it also checks that nothing is written before the line feed.
  bool finish = false;
};

const std::string kEsc = "\x1b";
const std::string kCsi = "\x1b[";

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of a dump
// of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LineCleanerTable : public ::testing::TestWithParam<Case> {};

TEST_P(LineCleanerTable, GivesTheShownText) {
  const Case& c = GetParam();
  EXPECT_EQ(run(c.chunks, c.finish), c.expected);
}

// Rows worth tracing: in tab_overwrites the tab blanks columns 0 to 7, X replaces the 8 and the 9
// stays. In erase_to_end the cursor goes from 5 back to 2, so "he" is left. In
// cr_inside_csi_is_param the carriage return is collected as a parameter, so the cursor moves by
// the default of one from column 2 to 3. A broken UTF-8 sequence does not give one mark per byte:
// C3 C3 gives one, ED A0 80 two. Some literals are split because a hex escape would swallow a
// following hex digit.
const Case kCases[] = {
    {"cr_overwrites", {"abc\rX\n"}, "Xbc\n"},
    {"bs_steps_back", {"abc\bd\n"}, "abd\n"},
    {"bs_stops_at_zero", {"\b\bx\n"}, "x\n"},
    {"tab_to_next_stop", {"a\tb\n"}, "a       b\n"},
    {"tab_overwrites", {"0123456789\r\tX\n"}, "        X9\n"},
    {"tab_on_stop_moves_full", {"01234567\tX\n"}, "01234567        X\n"},
    {"erase_whole_line_keeps_cursor", {"ab" + kCsi + "2Kc\n"}, "  c\n"},
    {"erase_to_end", {"hello" + kCsi + "3D" + kCsi + "K\n"}, "he\n"},
    {"erase_to_end_beyond_line_noop", {"ab" + kCsi + "5C" + kCsi + "Kx\n"}, "ab     x\n"},
    {"erase_to_start", {"a" + kCsi + "1Kb\n"}, " b\n"},
    {"erase_to_start_keeps_cursor_char", {"abc\b\b" + kCsi + "1K\n"}, " bc\n"},
    {"column", {kCsi + "5Gx\n"}, "    x\n"},
    {"column_zero_is_first", {"ab" + kCsi + "0Gx\n"}, "xb\n"},
    {"column_grave", {kCsi + "3`x\n"}, "  x\n"},
    {"right_default_one", {kCsi + "Cx\n"}, " x\n"},
    {"left_clamped", {"ab" + kCsi + "9Dx\n"}, "xb\n"},
    {"param_plus_sign", {kCsi + "+2Cx\n"}, "  x\n"},
    {"param_minus_is_default", {kCsi + "-2Cx\n"}, " x\n"},
    {"param_only_first_counts", {kCsi + "3;9Cx\n"}, "   x\n"},
    {"osc_bel", {kEsc + "]0;title\x07text\n"}, "text\n"},
    {"osc_st", {kEsc + "]0;title" + kEsc + "\\text\n"}, "text\n"},
    {"dcs_skipped", {kEsc + "Pq#0;1\x1b\\ok\n"}, "ok\n"},
    {"charset_designation", {kEsc + "(Btext\n"}, "text\n"},
    {"esc_7_no_trace", {"a" + kEsc + "7b\n"}, "ab\n"},
    {"colours_vanish", {kCsi + "1;31mred" + kCsi + "0m\n"}, "red\n"},
    {"other_csi_ignored", {"a" + kCsi + "2J" + kCsi + "?25l" + kCsi + "Hb\n"}, "ab\n"},
    {"cr_inside_csi_is_param", {"ab" + kCsi + "\rCx\n"}, "ab x\n"},
    {"forty_digits_use_default", {kCsi + std::string(40, '1') + "Cx\n"}, " x\n"},
    {"overflowing_param_default", {kCsi + "18446744073709551616Cx\n"}, " x\n"},
    {"controls_dropped", {"a\x01\x07\x7f" "b\n"}, "ab\n"},
    {"utf8_split_across_chunks", {"\xE2\x82", "\xAC\n"}, "\xE2\x82\xAC\n"},
    {"utf8_bad_second_lead", {"\xC3\xC3\n"}, "\xEF\xBF\xBD\n"},
    {"utf8_cut_by_ascii", {"\xE2\x82" "A\n"}, "\xEF\xBF\xBD" "A\n"},
    {"utf8_four_bytes", {"\xF0\x9F\x98\x80\n"}, "\xF0\x9F\x98\x80\n"},
    {"utf8_lone_continuation", {"\x80x\n"}, "\xEF\xBF\xBDx\n"},
    {"utf8_overlong_rejected", {"\xC0\xAF\n"}, "\xEF\xBF\xBD\xEF\xBF\xBD\n"},
    {"utf8_surrogate_rejected", {"\xED\xA0\x80\n"}, "\xEF\xBF\xBD\xEF\xBF\xBD\n"},
    {"utf8_held_before_esc", {"\xE2" + kCsi + "mz\n"}, "\xEF\xBF\xBDz\n"},
    {"utf8_is_one_column", {"\xC3\xA9" "b\rX\n"}, "Xb\n"},
    {"trailing_spaces_removed", {"abc   \n"}, "abc\n"},
    {"blank_line_is_empty", {"   \n"}, "\n"},
    {"lf_emits_empty_line", {"\n\n"}, "\n\n"},
    {"esc_split_across_chunks", {"a\x1b", "[", "3", "1mb\n"}, "ab\n"},
    {"osc_split_across_chunks", {"\x1b]0;ti", "tle\x1b", "\\x\n"}, "x\n"},
    {"unfinished_line_waits", {"abc"}, ""},
    {"finish_writes_unfinished_line", {"abc"}, "abc\n", true},
    {"finish_spaces_only_gives_empty_line", {"   "}, "\n", true},
    {"finish_empty_writes_nothing", {""}, "", true},
    {"finish_flushes_held_bytes", {"ab\xE2\x82"}, "ab\xEF\xBF\xBD\n", true},
};

// The row name becomes part of the test name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LineCleanerTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineCleaner, StampOnEveryNonEmptyLineOfTheChunk) {
  // The empty line in the middle gets no stamp, only its line feed.
  EXPECT_EQ(run({"one\n\ntwo\n"}, false, "14:07:09"), "[14:07:09] one\n\n[14:07:09] two\n");
}

TEST(LineCleaner, FinishWritesNoStamp) {
  LineCleaner c;
  std::string out;
  // The stamp belongs to the feed call and is used only for lines that end within it. This line
  // ends in finish, which takes no stamp.
  c.feed(as_bytes("tail"), "10:00:00", out);
  c.finish(out);
  EXPECT_EQ(out, "tail\n");
}

TEST(LineCleaner, WriteLineRule) {
  std::string out;
  // Empty text yields a bare line feed even when a stamp is given.
  write_session_log_line("s", out, "");
  write_session_log_line("s", out, "x");
  write_session_log_line(std::nullopt, out, "y");
  EXPECT_EQ(out, "\n[s] x\ny\n");
}

TEST(LineCleaner, CsiParamTable) {
  struct P {
    std::string params;
    std::uint64_t def, want;
  };
  // Each row is the parameter text, the default and the expected value. A sign without digits, a
  // second sign or a stray letter falls back to the default, and so does an empty first field as
  // in ";5". "0" gives 1 where the default is 1. The largest 64-bit value is still read; one more
  // overflows and gives the default.
  const P cases[] = {
      {"", 1, 1}, {"+", 1, 1}, {"-", 0, 0}, {"0", 1, 1}, {"0", 0, 0}, {"7", 1, 7}, {"+7", 1, 7},
      {"++7", 1, 1}, {"7x", 1, 1}, {";5", 3, 3}, {"12;5", 3, 12},
      {"18446744073709551615", 1, 18446744073709551615ull}, {"18446744073709551616", 4, 4},
  };
  for (const auto& p : cases) EXPECT_EQ(csi_param(p.params, p.def), p.want) << "params '" << p.params << "'";
}

TEST(LineCleaner, LongLineIsCutWhenTheLastCharacterIsPlaced) {
  LineCleaner c;
  std::string out;
  // One character short of the limit, so nothing may be written yet.
  std::string chunk(kLogLineLimit - 1, 'a');
  c.feed(as_bytes(chunk), std::nullopt, out);
  EXPECT_TRUE(out.empty());
  c.feed(as_bytes("a"), std::nullopt, out);
  // The full line plus the line feed the interpreter adds by itself. Cursor and length then start
  // from zero, so the next character opens a new line.
  ASSERT_EQ(out.size(), kLogLineLimit + 1);
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(c.cursor(), 0u);
  EXPECT_EQ(c.line_length(), 0u);
  out.clear();
  c.feed(as_bytes("b\n"), std::nullopt, out);
  EXPECT_EQ(out, "b\n");
}

// A stream of four-byte characters without a line feed is cut like any other.
TEST(LineCleaner, LongLineOfFourByteCharactersIsCut) {
  LineCleaner c;
  std::string out;
  std::string emoji = "\xF0\x9F\x98\x80";
  std::string chunk;
  for (std::size_t i = 0; i < kLogLineLimit; ++i) chunk += emoji;
  c.feed(as_bytes(chunk), std::nullopt, out);
  // The limit counts characters, not bytes, so the output may take four times as many bytes, plus
  // the line feed.
  EXPECT_EQ(out.size(), kLogLineLimit * 4 + 1);
  EXPECT_EQ(c.line_length(), 0u);
}

// A far cursor move is held at the cut length, so the filling before a character stays
// bounded and the line is cut at once.
TEST(LineCleaner, FarCursorMovesStayBounded) {
  // One relative and one absolute move. Without a bound, placing the next character would have to
  // fill the gap up to that column with spaces.
  for (std::string move : {kCsi + "18446744073709551615C", kCsi + "999999999999G"}) {
    LineCleaner c;
    std::string out;
    c.feed(as_bytes(move + "x"), std::nullopt, out);
    EXPECT_EQ(c.line_length(), 0u) << move;
    // The limit's worth of spaces, then the x and the line feed: the character is placed at the
    // limit itself and triggers the cut.
    ASSERT_EQ(out.size(), kLogLineLimit + 2) << move;
    EXPECT_EQ(out.substr(out.size() - 2), "x\n");
    out.clear();
    c.feed(as_bytes("y\n"), std::nullopt, out);
    EXPECT_EQ(out, "y\n");
  }
  LineCleaner tabs;
  std::string out;
  // Each tab moves eight columns, so these would reach about 800 columns past the limit. Only
  // upper bounds are checked, since tabs place no character.
  std::string many(kLogLineLimit / 8 + 100, '\t');
  tabs.feed(as_bytes(many), std::nullopt, out);
  EXPECT_LE(tabs.line_length(), kLogLineLimit);
  EXPECT_LE(tabs.cursor(), kLogLineLimit);
}

TEST(LineCleaner, ParamsKeepAtMost32BytesHowLongTheSequenceIs) {
  LineCleaner c;
  std::string out;
  // The digits go far beyond what is kept, and the kept part is still too large for 64 bits, so
  // the move falls back to one column.
  std::string seq = kCsi + std::string(100000, '1') + "Cx\n";
  c.feed(as_bytes(seq), std::nullopt, out);
  EXPECT_EQ(out, " x\n");
}

TEST(LineCleaner, EveryChunkSplitGivesTheSameText) {
  const std::string stream = "ab\x1b[31mc\xE2\x82\xAC\x1b]0;t\x07" "d\r\tX\x1b(Bz\xF0\x9F\x98\x80\n";
  // The reference comes from the same interpreter, so this shows only that chunking makes no
  // difference; whether the text is right is for the table to show.
  const std::string whole = run({stream});
  // Both cut points run over every position, including equal ones and the two ends, so empty
  // chunks are covered as well.
  for (std::size_t i = 0; i <= stream.size(); ++i)
    for (std::size_t j = i; j <= stream.size(); ++j)
      EXPECT_EQ(run({stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)}), whole) << i << "," << j;
}

}  // namespace
}  // namespace hv
