// The editor's text encodings: detection from bytes, encoding back, the Windows-1252 table
// checked against python3's own cp1252 codec, and the round trip of every decodable input.
#include "text_encoding/text_encoding.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "fixtures/subprocess.h"
#include "lib/encoding.h"

using namespace hv;

namespace {

using Units = std::vector<std::uint8_t>;

// Tables of text and bytes are run through decode_text and encode_text. Decoding gives nothing for
// binary input, and otherwise UTF-8 text with the encoding it found; that pair is what encoding
// needs to rebuild the bytes, and it answers with either bytes or an error message. Expected text
// is built here from code point numbers, which keeps control characters and look-alikes visible in
// the tables. The later tests swap the tables for an outside codec and for generated inputs, to
// reach cases nobody listed.
std::string utf8_of(std::initializer_list<char32_t> cps) {
  std::string s;
  for (char32_t c : cps) utf8_append(s, c);
  return s;
}

// Bytes are compared in this form so that a failure prints them readably.
std::string hex(const Units& b) { return to_hex(b); }

}  // namespace

TEST(TextEncoding, NamesAreReadExactly) {
  const std::pair<const char*, TextEncoding> exact[] = {
      {"utf-8", TextEncoding::Utf8},         {"utf-8-bom", TextEncoding::Utf8Bom},
      {"utf-16le", TextEncoding::Utf16Le},   {"utf-16be", TextEncoding::Utf16Be},
      {"windows-1252", TextEncoding::Windows1252},
  };
  for (const auto& [name, e] : exact) {
    EXPECT_EQ(read_text_encoding(name), e) << name;
    EXPECT_EQ(text_encoding_name(e), name);
  }
  // An unknown name is not an error but reads as UTF-8. Matching is exact, so a capital letter or
  // one trailing space is enough: "windows-1252 " does not select Windows-1252.
  for (const char* other : {"", "UTF-8", "UTF-16LE", "utf8", "latin1", "utf-16", "windows-1252 ", "Windows-1252"})
    EXPECT_EQ(read_text_encoding(other), TextEncoding::Utf8) << other;
}

// When binary is set, the text and encoding of the row are not compared.
struct DecodeCase {
  const char* name;
  Units bytes;
  bool binary;
  std::string text;
  TextEncoding encoding;
};

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, DetectsEncodingOrBinary) {
  const auto& c = GetParam();
  auto got = decode_text(c.bytes);
  if (c.binary) {
    // The message is evaluated just when the expectation fails, which is when got holds a value,
    // so reading its encoding there is valid.
    EXPECT_FALSE(got) << text_encoding_name(got->encoding);
    return;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->encoding, c.encoding) << text_encoding_name(got->encoding);
  EXPECT_EQ(got->text, c.text);
  // Whatever decodes as text comes back byte for byte.
  auto again = encode_text(got->text, got->encoding);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(hex(*again), hex(c.bytes));
}

constexpr auto U8 = TextEncoding::Utf8;
constexpr auto BOM = TextEncoding::Utf8Bom;
constexpr auto LE = TextEncoding::Utf16Le;
constexpr auto BE = TextEncoding::Utf16Be;
constexpr auto W = TextEncoding::Windows1252;

// A mark in front is tried first, and a rest that does not fit it sends the whole input on to the
// later steps. FF FE 41 has an odd length, is not UTF-8 and has no zero byte, so it ends as
// Windows-1252 with the mark's bytes as characters. FF FE 00 D8 holds an unpaired surrogate and a
// zero byte, so it is binary. After a UTF-8 mark, zero bytes are still text. One mark is removed,
// so a second stays in the text as U+FEFF.
INSTANTIATE_TEST_SUITE_P(
    Table, Decoding,
    ::testing::Values(
        DecodeCase{"Empty", {}, false, "", U8},
        DecodeCase{"Ascii", {'a', 'b', '\r', '\n'}, false, "ab\r\n", U8},
        DecodeCase{"Utf8", {0x63, 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}, false, utf8_of({'c', 0xE9, 0x1F600}), U8},
        DecodeCase{"MarkAlone", {0xEF, 0xBB, 0xBF}, false, "", BOM},
        DecodeCase{"MarkThenA", {0xEF, 0xBB, 0xBF, 0x41}, false, "A", BOM},
        DecodeCase{"MarkKeepsZeroBytes", {0xEF, 0xBB, 0xBF, 0x41, 0x00, 0x42}, false, std::string("A\0B", 3), BOM},
        DecodeCase{"MarkThenNotUtf8", {0xEF, 0xBB, 0xBF, 0xFF}, false, utf8_of({0xEF, 0xBB, 0xBF, 0xFF}), W},
        DecodeCase{"Utf16LeMarkAlone", {0xFF, 0xFE}, false, "", LE},
        DecodeCase{"Utf16BeMarkAlone", {0xFE, 0xFF}, false, "", BE},
        DecodeCase{"Utf16LeWithZeroByte", {0xFF, 0xFE, 0x41, 0x00}, false, "A", LE},
        DecodeCase{"Utf16BeSurrogatePair", {0xFE, 0xFF, 0xD8, 0x3D, 0xDE, 0x00}, false, utf8_of({0x1F600}), BE},
        DecodeCase{"Utf16LeSecondMarkStays", {0xFF, 0xFE, 0xFF, 0xFE}, false, utf8_of({0xFEFF}), LE},
        DecodeCase{"Utf16OddLength", {0xFF, 0xFE, 0x41}, false, utf8_of({0xFF, 0xFE, 0x41}), W},
        DecodeCase{"Utf16LoneHighSurrogate", {0xFF, 0xFE, 0x00, 0xD8}, true, "", U8},
        DecodeCase{"Utf16LoneLowSurrogate", {0xFE, 0xFF, 0xDC, 0x00}, true, "", U8},
        DecodeCase{"Utf16HighThenNoLow", {0xFF, 0xFE, 0x00, 0xD8, 0x41, 0x00}, true, "", U8},
        DecodeCase{"Utf16WithoutMark", {0x41, 0x00, 0x42, 0x00}, true, "", U8},
        DecodeCase{"ZeroByte", {'a', 0x00}, true, "", U8},
        DecodeCase{"Latin1Cafe", {0x63, 0x61, 0x66, 0xE9}, false, utf8_of({'c', 'a', 'f', 0xE9}), W},
        DecodeCase{"Byte80IsEuro", {0x80}, false, utf8_of({0x20AC}), W},
        DecodeCase{"Byte81IsControl", {0x81}, false, utf8_of({0x81}), W},
        // Strict UTF-8: overlong forms, surrogates and values past U+10FFFF are not UTF-8;
        // Windows-1252 takes them and gives their bytes back.
        DecodeCase{"OverlongSlash", {0xC0, 0xAF}, false, utf8_of({0xC0, 0xAF}), W},
        DecodeCase{"EncodedSurrogate", {0xED, 0xA0, 0x80}, false, utf8_of({0xED, 0xA0, 0x20AC}), W},
        DecodeCase{"BeyondUnicode", {0xF4, 0x90, 0x80, 0x80}, false, utf8_of({0xF4, 0x90, 0x20AC, 0x20AC}), W},
        DecodeCase{"TruncatedSequence", {'a', 0xE2, 0x82}, false, utf8_of({'a', 0xE2, 0x201A}), W}),
    [](const auto& info) { return std::string(info.param.name); });

struct EncodeCase {
  const char* name;
  std::string text;
  TextEncoding encoding;
  Units bytes;
};

class Encoding : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encoding, GivesTheBytes) {
  const auto& c = GetParam();
  auto got = encode_text(c.text, c.encoding);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(hex(*got), hex(c.bytes));
}

// The marked encodings write their mark even for empty text, and a U+FEFF already in the text is
// kept after it, which matches decoding removing just one. U+1F600 in UTF-16 is 1F600 - 10000 =
// F600, whose upper ten bits give D800 + 3D = D83D and lower ten DC00 + 200 = DE00; the two byte
// orders swap the bytes within each unit, not the units.
INSTANTIATE_TEST_SUITE_P(
    Table, Encoding,
    ::testing::Values(
        EncodeCase{"Utf8Empty", "", U8, {}},
        EncodeCase{"Utf8AsIs", utf8_of({'a', 0xE9}), U8, {'a', 0xC3, 0xA9}},
        EncodeCase{"BomForEmptyText", "", BOM, {0xEF, 0xBB, 0xBF}},
        EncodeCase{"BomBeforeAMarkInTheText", utf8_of({0xFEFF}), BOM, {0xEF, 0xBB, 0xBF, 0xEF, 0xBB, 0xBF}},
        EncodeCase{"Utf16LeEmpty", "", LE, {0xFF, 0xFE}},
        EncodeCase{"Utf16BeEmpty", "", BE, {0xFE, 0xFF}},
        EncodeCase{"Utf16BeSurrogates", utf8_of({0x1F600}), BE, {0xFE, 0xFF, 0xD8, 0x3D, 0xDE, 0x00}},
        EncodeCase{"Utf16LeSurrogates", utf8_of({0x1F600}), LE, {0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}},
        EncodeCase{"Utf16LeBmp", utf8_of({'A', 0x20AC}), LE, {0xFF, 0xFE, 0x41, 0x00, 0xAC, 0x20}},
        EncodeCase{"CodePageEuro", utf8_of({0x20AC}), W, {0x80}},
        EncodeCase{"CodePageUndefinedByteBack", utf8_of({0x81, 0x8D, 0x8F, 0x90, 0x9D}), W, {0x81, 0x8D, 0x8F, 0x90, 0x9D}},
        EncodeCase{"CodePageLatin", utf8_of({'c', 0xE9, 0xA0, 0xFF, 0x7F}), W, {'c', 0xE9, 0xA0, 0xFF, 0x7F}},
        EncodeCase{"CodePageQuotesAndY", utf8_of({0x201A, 0x0178}), W, {0x82, 0x9F}}),
    [](const auto& info) { return std::string(info.param.name); });

// The last field is the one character that the error message must quote.
struct RefusalCase {
  const char* name;
  std::string text;
  std::string named;
};

class CodePageRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CodePageRefusal, NamesTheFirstCharacterItCannotHold) {
  const auto& c = GetParam();
  auto got = encode_text(c.text, TextEncoding::Windows1252);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "This file is Windows-1252 and cannot hold \u201C" + c.named +
                             "\u201D. Remove that character, or save the file as UTF-8 elsewhere.");
}

// U+0080 is refused although byte 80 exists, because that byte stands for the euro sign. In
// FirstOfSeveral the x and the euro sign can be held, so U+4E2D is the one named and the character
// after it goes unmentioned.
INSTANTIATE_TEST_SUITE_P(
    Table, CodePageRefusal,
    ::testing::Values(RefusalCase{"C1Control", utf8_of({'a', 0x80}), utf8_of({0x80})},
                      RefusalCase{"PastLatin1", utf8_of({0x100}), utf8_of({0x100})},
                      RefusalCase{"FirstOfSeveral", utf8_of({'x', 0x20AC, 0x4E2D, 0x1F600}), utf8_of({0x4E2D})},
                      RefusalCase{"OutsideThePlane", utf8_of({0x1F600, 0x100}), utf8_of({0x1F600})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextEncoding, OnlyTheCodePageCanFail) {
  // Windows-1252 has no byte for any of these four, and the last two need surrogate pairs in
  // UTF-16.
  const std::string hard = utf8_of({0x80, 0x100, 0x1F600, 0x10FFFF});
  for (auto e : {U8, BOM, LE, BE}) EXPECT_TRUE(encode_text(hard, e)) << text_encoding_name(e);
}

TEST(TextEncoding, CodePageAgreesWithPythonsCp1252) {
  // python3 prints, for each byte 80-9F, its character in hexadecimal or "-" where its
  // cp1252 codec leaves the byte undefined, and checks the way back itself.
  const char* script =
      "for b in range(0x80, 0xA0):\n"
      "    try:\n"
      "        c = bytes([b]).decode('cp1252')\n"
      "        assert c.encode('cp1252') == bytes([b])\n"
      "        print('%x' % ord(c))\n"
      "    except UnicodeDecodeError:\n"
      "        print('-')\n";
  // A python3 that cannot be run fails this test; it is not skipped.
  auto r = test::run_process({"python3", "-c", script});
  ASSERT_TRUE(r.ok()) << r.describe();
  std::istringstream lines(r.out);
  std::string line;
  int defined = 0;
  // The script prints exactly one line per byte, undefined ones included, so lines and bytes stay
  // in step.
  for (int b = 0x80; b < 0xA0; ++b) {
    ASSERT_TRUE(std::getline(lines, line));
    // An undefined byte is expected to map to the control character of the same number, so that it
    // can be written back. Byte 80 prints 20ac and gives U+20AC; byte 81 prints "-" and gives
    // U+0081.
    char32_t want = line == "-" ? char32_t(b) : char32_t(std::stoul(line, nullptr, 16));
    defined += line != "-";
    EXPECT_EQ(std::uint32_t(windows1252_char(std::uint8_t(b))), std::uint32_t(want)) << std::hex << b;
    EXPECT_EQ(windows1252_byte(want), std::uint8_t(b)) << std::hex << b;
  }
  // The range has 32 bytes, and five of them, 81, 8D, 8F, 90 and 9D, are undefined in the codec.
  // The count also guards against a script that printed "-" throughout.
  EXPECT_EQ(defined, 27);
  // The rest of the byte range is Latin-1, and the characters between hold no byte.
  for (int b = 0; b < 0x100; ++b) {
    if (b < 0x80 || b >= 0xA0) {
      EXPECT_EQ(std::uint32_t(windows1252_char(std::uint8_t(b))), std::uint32_t(b));
    }
  }
  // U+0080 and U+009F have no byte because bytes 80 and 9F already stand for U+20AC and U+0178.
  for (char32_t c : {0x80u, 0x9Fu, 0x100u, 0x2000u, 0xFFFDu}) EXPECT_FALSE(windows1252_byte(c)) << std::hex << std::uint32_t(c);
}

// The seed is fixed and the numbers are taken straight from the generator, whose sequence the
// standard defines, so each run sees the same inputs and a failure can be repeated.
TEST(TextEncoding, EveryDecodableInputEncodesBackToItsBytes) {
  // Random inputs built to reach every step: marks in front, UTF-16 units, surrogates,
  // zero bytes, valid and broken UTF-8 and high bytes.
  std::mt19937 rng(20261215);
  const Units fronts[] = {{}, {0xEF, 0xBB, 0xBF}, {0xFF, 0xFE}, {0xFE, 0xFF}};
  // Surrogate halves appear in both byte orders: D8 3D and DE 00 pair up in big-endian, 3D D8 with
  // 00 DC in little-endian. Pieces of one or three bytes shift what follows, which gives odd
  // lengths and split units.
  const Units pieces[] = {{'a'},        {0x00},       {0xC3, 0xA9}, {0xE2, 0x82, 0xAC}, {0xF0, 0x9F, 0x98, 0x80},
                          {0xD8, 0x3D}, {0xDE, 0x00}, {0x3D, 0xD8}, {0x00, 0xDC},       {0x80},
                          {0x81},       {0xFF},       {0xC0, 0xAF}, {0xED, 0xA0, 0x80}, {'\r', '\n'}};
  // A decoder that called everything binary would pass the loop without one comparison, so both
  // outcomes are counted and checked at the end.
  int text = 0, binary = 0;
  for (int round = 0; round < 20000; ++round) {
    Units in = fronts[rng() % std::size(fronts)];
    int n = int(rng() % 12);
    for (int i = 0; i < n; ++i) {
      // About a quarter of the steps add a single random byte in place of a listed piece. With at
      // most 11 steps of up to four bytes and a front of up to three, an input has no more than 47
      // bytes.
      if (rng() % 4 == 0) {
        in.push_back(std::uint8_t(rng()));
      } else {
        const auto& p = pieces[rng() % std::size(pieces)];
        in.insert(in.end(), p.begin(), p.end());
      }
    }
    auto d = decode_text(in);
    if (!d) {
      ++binary;
      continue;
    }
    ++text;
    // The assertions end the test at the first bad input and print its bytes in hexadecimal, ready
    // to be copied into the table above.
    ASSERT_TRUE(utf8_valid(d->text)) << hex(in);
    auto back = encode_text(d->text, d->encoding);
    ASSERT_TRUE(back) << hex(in) << ": " << back.error();
    ASSERT_EQ(hex(*back), hex(in)) << text_encoding_name(d->encoding);
  }
  // Both outcomes were reached often enough for the property to mean something.
  EXPECT_GT(text, 5000);
  EXPECT_GT(binary, 1000);
}
