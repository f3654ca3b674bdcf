// What the assistant's texts become before they reach a user's terminal.
#include <gtest/gtest.h>

#include "mcp/echo.h"

namespace hv {
namespace {

struct EchoCase {
  const char* name;
  std::string text, shown;
};

class TerminalEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(TerminalEcho, LeavesNothingTheTerminalWouldAct) {
  EXPECT_EQ(neutralise_for_terminal(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Mcp, TerminalEcho,
    ::testing::Values(
        EchoCase{"plain", "ls -la /etc", "ls -la /etc"},
        EchoCase{"empty", "", ""},
        EchoCase{"line_feed", "echo a\necho b", "echo a\r\necho b"},
        EchoCase{"escape_sequences", "printf '\x1b]0;owned\x07\x1b[2J\x1b[6n'", "printf '^[]0;owned^G^[[2J^[[6n'"},
        EchoCase{"carriage_return", "rm -rf /nonexistent-x/\rls", "rm -rf /nonexistent-x/^Mls"},
        EchoCase{"cr_lf", "a\r\nb", "a^M\r\nb"},
        EchoCase{"tab_kept", "a\tb", "a\tb"},
        EchoCase{"nul_and_unit_separator", std::string("a\0b\x1f", 4), "a^@b^_"},
        EchoCase{"del", "a\x7f" "b", "a^?b"},
        EchoCase{"c1_next_line_and_csi", "a\u0085b\u009b2J", "a\uFFFDb\uFFFD2J"},
        EchoCase{"c1_bounds", "\u0080\u009f\u00a0", "\uFFFD\uFFFD\u00a0"},
        EchoCase{"other_text_kept", "echo h\u00e9llo \u2028 \U0001F600", "echo h\u00e9llo \u2028 \U0001F600"},
        // Invalid UTF-8 is replaced, so a lone 0x9B byte cannot act as an 8-bit CSI.
        EchoCase{"invalid_bytes_replaced", "a\x9b" "2J\xc3", "a\uFFFD2J\uFFFD"}),
    [](const auto& info) { return std::string(info.param.name); });

// A name's echo keeps to one line: its line feeds are shown like every other control.
TEST(TerminalEchoOfAName, ShowsLineEndsAsCarets) {
  EXPECT_EQ(neutralise_name_for_terminal("/tmp/w-a.txt\n[Claude] $ sudo reboot"),
            "/tmp/w-a.txt^J[Claude] $ sudo reboot");
  EXPECT_EQ(neutralise_name_for_terminal("a\r\nb\x1b[2J\u009b\t"), "a^M^Jb^[[2J\uFFFD\t");
  EXPECT_EQ(neutralise_name_for_terminal(""), "");
}

}  // namespace
}  // namespace hv
