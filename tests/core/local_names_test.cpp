// Local file names for remote names and the folder hash.
#include <gtest/gtest.h>

#include "lib/local_names.h"

namespace hv {
namespace {

// Two tables drive the checks, each row pairing an input with the exact string expected back. The
// row type feeds a parameterised fixture, whose single test body passes the input to the function
// and compares the result. The label becomes the last part of the test's name, so it must be
// unique within its table and hold just letters, digits and underscores. A separate test calls
// sanitize_file_name directly, for the character replacement without the rules on endings and
// reserved names.
struct NameCase {
  const char* label;
  std::string remote;
  std::string local;
};

class SafeLocalName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeLocalName, GivesTheExpectedName) { EXPECT_EQ(safe_local_file_name(GetParam().remote), GetParam().local); }

// The ending is replaced before the reserved names are looked up: "CON." becomes "CON_", which is
// no longer reserved, so it gets no "_" in front. Just the last character of an ending changes, so
// "a.." gives "a._". The reserved stem runs to the first dot and ignores case, as "Com1.tar.gz"
// shows, while COM0, LPT0 and COM10 are ordinary names.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeLocalName,
    ::testing::Values(NameCase{"Empty", "", "_"}, NameCase{"OneDot", ".", "_"}, NameCase{"TwoDots", "..", "._"},
                      NameCase{"TrailingDots", "a..", "a._"}, NameCase{"TrailingSpace", "a ", "a_"},
                      NameCase{"Plain", "report.pdf", "report.pdf"}, NameCase{"Con", "CON", "_CON"},
                      NameCase{"ConLower", "con.txt", "_con.txt"}, NameCase{"Com1Mixed", "Com1.tar.gz", "_Com1.tar.gz"},
                      NameCase{"ConDot", "CON.", "CON_"}, NameCase{"Com10", "COM10", "COM10"},
                      NameCase{"Com0", "COM0", "COM0"}, NameCase{"Lpt0", "LPT0", "LPT0"},
                      NameCase{"Lpt9", "lpt9.log", "_lpt9.log"}, NameCase{"Nul", "nul", "_nul"},
                      NameCase{"ConIn", "CONIN$", "CONIN$"}, NameCase{"StemUnderscore", "CON_.txt", "CON_.txt"},
                      NameCase{"Punctuation", "a:b*c?", "a_b_c_"}, NameCase{"Slash", "a/b", "a_b"},
                      NameCase{"Backslash", "a\\b", "a_b"}, NameCase{"DotDotSlash", "../x", ".._x"},
                      NameCase{"Quotes", "\"<x>|\"", "__x___"}, NameCase{"Control", "a\tb\x01", "a_b_"},
                      NameCase{"RightToLeftOverride", "a\u202Etxt.exe", "a_txt.exe"},
                      NameCase{"Isolate", "\u2066x\u2069", "_x_"}, NameCase{"Marks", "\u200Ex\u200F", "_x_"},
                      NameCase{"DelAndAccent", "\x7F\u00E9", "\x7F\u00E9"}, NameCase{"C1Kept", "a\u0085b", "a\u0085b"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SanitizeFileName, KeepsTheCharacterCount) {
  // Each replaced character, however many bytes it takes, becomes one "_".
  EXPECT_EQ(sanitize_file_name("\u202A\u202B\u202C\u202D\u202E"), "_____");
  // The trailing dot stays here; replacing it is left to safe_local_file_name.
  EXPECT_EQ(sanitize_file_name("tr\u00E4ume."), "tr\u00E4ume.");
  // Bytes that are not UTF-8 are read as U+FFFD, as every remote name is.
  EXPECT_EQ(sanitize_file_name("a\xFF"), "a\uFFFD");
}

struct HashCase {
  const char* label;
  std::string bytes;
  std::string hash;
};
class PathHashName : public ::testing::TestWithParam<HashCase> {};

TEST_P(PathHashName, IsFnv1a64InHex) { EXPECT_EQ(path_hash_name(GetParam().bytes), GetParam().hash); }

// With no bytes to fold in, the empty input gives the FNV-1a starting value itself. The last row's
// hash starts with two zero digits, so a writer that dropped the padding would return 14 digits
// instead of 16.
INSTANTIATE_TEST_SUITE_P(Cases, PathHashName,
                         ::testing::Values(HashCase{"Empty", "", "cbf29ce484222325"},
                                           HashCase{"Slash", "/", "af63a24c860189fe"},
                                           HashCase{"Abc", "abc", "e71fa2190541574b"},
                                           HashCase{"LeadingZeros", "/srv/6000", "001a0f42ad42c32a"}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace hv
