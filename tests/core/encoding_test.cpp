/*
 * Checks the byte and text helpers against fixed inputs: base64 in three forms, random ids, UTF-8
 * repair, cutting, trimming and counting, and the binary writer and reader. Most tests compare a
 * result with a known answer. The wire test writes values and reads them back in the same order,
 * then gives the reader a length its data cannot meet.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "lib/encoding.h"
#include "lib/wire.h"

namespace hv {
namespace {

TEST(Base64, KnownVectorsInEachForm) {
  struct Case {
    std::string in, standard, unpadded, url;
  };
  // The last row tells the alphabets apart: fb ff fe splits into the six-bit values 62, 63, 63,
  // 62, which are +//+ in the standard form and -__- in the URL form.
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"\xfb\xff\xfe", "+//+", "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.in, B64::Standard), c.standard);
    EXPECT_EQ(base64_encode(c.in, B64::StandardUnpadded), c.unpadded);
    EXPECT_EQ(base64_encode(c.in, B64::UrlUnpadded), c.url);
    auto back = base64_decode(c.standard, B64::Standard);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), c.in);
    auto back_url = base64_decode(c.url, B64::UrlUnpadded);
    ASSERT_TRUE(back_url);
    EXPECT_EQ(std::string(back_url->begin(), back_url->end()), c.in);
  }
  // Decoding is strict. Missing padding is refused, and so is Zh==, whose last character sets a
  // bit beyond the single byte it encodes; Zg== is the one accepted spelling of f.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v!", "-__-"})
    EXPECT_FALSE(base64_decode(bad, B64::Standard)) << bad;
  EXPECT_FALSE(base64_decode("+//+", B64::UrlUnpadded));
}

TEST(Uuid, LowerCaseVersion4) {
  // The 4 is the version digit; 8, 9, a or b are the values whose top two bits are 10, the
  // variant.
  std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  // Some literals are split because a hex escape takes in every hex digit after it: without the
  // break, the b after \xFF would belong to the escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82", R},                      // cut-short sequence: one replacement
      {"\xE2\x82" "A", R + "A"},
      {"\xF0\x9F\x98", R},                  // three of four bytes
      {"\xED\xA0\x80", R + R + R},          // surrogate: lead is valid, second byte is not
      {"\xC0\xAF", R + R},                  // overlong
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},   // a byte-order mark stays
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(Utf8, CompletePrefixHoldsBackOnlyCutSequences) {
  EXPECT_EQ(utf8_complete_prefix("ab"), 2u);
  // E2 opens a three-byte sequence and one byte is still to come, so just the a counts as
  // complete. With AC added all 4 bytes do.
  EXPECT_EQ(utf8_complete_prefix("a\xE2\x82"), 1u);
  EXPECT_EQ(utf8_complete_prefix("a\xE2\x82\xAC"), 4u);
  EXPECT_EQ(utf8_complete_prefix("a\xFF"), 2u);  // wrong, not cut: nothing to wait for
  EXPECT_EQ(utf8_complete_prefix("\xF0\x9F\x98"), 0u);
}

TEST(Utf8, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode(" \t\u00a0x y\u3000\n"), "x y");
  EXPECT_EQ(trim_unicode("\u200bx"), "\u200bx");  // ZERO WIDTH SPACE is not White_Space
  EXPECT_EQ(trim_unicode("   "), "");
  // The limit counts characters, not bytes: the two taken here occupy three bytes.
  EXPECT_EQ(utf8_take("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(utf8_count("h\u00e9llo"), 5u);
}

TEST(Wire, ReaderFailsPastTheEndAndStaysFailed) {
  WireWriter w;
  w.u8(7).u32(0x01020304).str("abc").u64(5);
  auto bytes = w.take();
  WireReader r(bytes);
  EXPECT_EQ(r.u8(), 7);
  EXPECT_EQ(r.u32(), 0x01020304u);
  EXPECT_EQ(r.text(), "abc");
  EXPECT_EQ(r.u64(), 5u);
  EXPECT_TRUE(r.at_end());

  const std::uint8_t lying[] = {0, 0, 0, 9, 'a', 'b'};  // claims 9 bytes, has 2
  WireReader bad(lying);
  EXPECT_FALSE(bad.str());
  EXPECT_FALSE(bad.ok());
  // The failure sticks: a and b were never consumed, yet the next read fails and remaining gives
  // 0, not 2.
  EXPECT_FALSE(bad.u8());
  EXPECT_EQ(bad.remaining(), 0u);
}

}  // namespace
}  // namespace hv
