/*
 * Decoding tries the strict forms before Windows-1252 and returns the text with a tag, which is
 * all that encoding needs to rebuild the bytes: marks are dropped on the way in and written back
 * from the tag. UTF-16 is handled in code units, with surrogate pairs joined or split, and
 * Windows-1252 through one table searched in both directions.
 */
#include "text_encoding/text_encoding.h"

#include <array>

#include <fmt/format.h>

#include "lib/encoding.h"

namespace hv {

namespace {

// Bytes 80-9F of Windows-1252. The five bytes the code page leaves undefined hold the C1
// control of their own number, so every byte decodes and survives a save.
constexpr std::array<char32_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

// Indexed by the enum's value in both directions, so the order must be that of TextEncoding.
constexpr std::string_view kNames[] = {"utf-8", "utf-8-bom", "utf-16le", "utf-16be", "windows-1252"};

std::string_view chars(std::span<const std::uint8_t> b) { return as_chars(b); }

void append_unit(std::vector<std::uint8_t>& out, std::uint16_t unit, bool little_endian) {
  if (little_endian) {
    out.push_back(std::uint8_t(unit & 0xFF));
    out.push_back(std::uint8_t(unit >> 8));
  } else {
    out.push_back(std::uint8_t(unit >> 8));
    out.push_back(std::uint8_t(unit & 0xFF));
  }
}

std::vector<std::uint8_t> encode_utf16(std::string_view text, bool little_endian) {
  std::vector<std::uint8_t> out;
  // Enough for any text: two bytes for the mark, and no character needs more than twice its UTF-8
  // length (one byte becomes two, four stay four).
  out.reserve(2 + text.size() * 2);
  append_unit(out, 0xFEFF, little_endian);
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = utf8_next(text, pos);
    // Beyond U+FFFF a character takes two units. U+1F600 less 0x10000 is 0xF600; its upper bits
    // 0x3D give D83D and its low ten bits 0x200 give DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      append_unit(out, std::uint16_t(0xD800 + (c >> 10)), little_endian);
      append_unit(out, std::uint16_t(0xDC00 + (c & 0x3FF)), little_endian);
    } else {
      append_unit(out, std::uint16_t(c), little_endian);
    }
  }
  return out;
}

}  // namespace

std::string_view text_encoding_name(TextEncoding e) { return kNames[static_cast<std::size_t>(e)]; }

TextEncoding read_text_encoding(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    if (name == kNames[i]) return static_cast<TextEncoding>(i);
  return TextEncoding::Utf8;
}

char32_t windows1252_char(std::uint8_t byte) {
  if (byte >= 0x80 && byte <= 0x9F) return kHighControls[byte - 0x80];
  return byte;
}

std::optional<std::uint8_t> windows1252_byte(char32_t c) {
  // 80-9F is left to the table, since those bytes mostly hold other characters: U+20AC gives 0x80,
  // U+0081 gives 0x81, but U+0080 has no byte.
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return std::uint8_t(c);
  for (std::size_t i = 0; i < kHighControls.size(); ++i)
    if (kHighControls[i] == c) return std::uint8_t(0x80 + i);
  return std::nullopt;
}

std::optional<std::string> decode_utf16(std::span<const std::uint8_t> bytes, bool little_endian) {
  if (bytes.size() < 2 || bytes.size() % 2 != 0) return std::nullopt;
  auto unit_at = [&](std::size_t i) -> std::uint16_t {
    return little_endian ? std::uint16_t(bytes[i] | (bytes[i + 1] << 8)) : std::uint16_t((bytes[i] << 8) | bytes[i + 1]);
  };
  // Read in the wrong byte order the mark is 0xFFFE, so the same bytes can never pass for both
  // orders. A mark alone is an empty text.
  if (unit_at(0) != 0xFEFF) return std::nullopt;
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 2; i < bytes.size(); i += 2) {
    std::uint16_t u = unit_at(i);
    if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
    if (u >= 0xD800 && u <= 0xDBFF) {
      // Checked before the low half is read; the even length means that if its first byte exists,
      // so does its second.
      if (i + 2 >= bytes.size()) return std::nullopt;
      std::uint16_t low = unit_at(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // The reverse of the split in encode_utf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // U+1F600.
      utf8_append(text, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else {
      utf8_append(text, u);
    }
  }
  return text;
}

std::optional<DecodedText> decode_text(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    auto rest = chars(bytes.subspan(3));
    // If the rest is not valid UTF-8, the mark is treated as ordinary bytes: EF BB BF FF ends as
    // four Windows-1252 characters.
    if (utf8_valid(rest)) return DecodedText{std::string(rest), TextEncoding::Utf8Bom};
  }
  if (auto t = decode_utf16(bytes, true)) return DecodedText{std::move(*t), TextEncoding::Utf16Le};
  if (auto t = decode_utf16(bytes, false)) return DecodedText{std::move(*t), TextEncoding::Utf16Be};
  auto all = chars(bytes);
  // Must come after the UTF-16 attempts, because plain letters there contain zero bytes (FF FE 41
  // 00 is "A"). UTF-8 behind a mark has also returned by now, zero bytes or not.
  if (all.find('\0') != std::string_view::npos) return std::nullopt;
  // Empty input ends here, as empty text in plain UTF-8.
  if (utf8_valid(all)) return DecodedText{std::string(all), TextEncoding::Utf8};
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) utf8_append(text, windows1252_char(b));
  return DecodedText{std::move(text), TextEncoding::Windows1252};
}

Expected<std::vector<std::uint8_t>, std::string> encode_text(std::string_view text, TextEncoding encoding) {
  // Text reaches here from JSON or from decode_text and so is valid UTF-8; should it ever
  // not be, the invalid bytes become U+FFFD rather than garbled characters.
  std::string repaired;
  if (!utf8_valid(text)) {
    repaired = utf8_lossy(text);
    // The view now points into `repaired`, which therefore lives outside this block; `bytes` is
    // taken afterwards so that it sees the repaired text.
    text = repaired;
  }
  auto bytes = as_bytes(text);
  switch (encoding) {
    case TextEncoding::Utf8:
      return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    case TextEncoding::Utf8Bom: {
      std::vector<std::uint8_t> out{0xEF, 0xBB, 0xBF};
      out.insert(out.end(), bytes.begin(), bytes.end());
      return out;
    }
    case TextEncoding::Utf16Le:
      return encode_utf16(text, true);
    case TextEncoding::Utf16Be:
      return encode_utf16(text, false);
    case TextEncoding::Windows1252: {
      std::vector<std::uint8_t> out;
      out.reserve(text.size());
      for (std::size_t pos = 0; pos < text.size();) {
        // Kept so that the message can quote the character's whole UTF-8 sequence, as utf8_next
        // moves `pos` past it.
        std::size_t start = pos;
        char32_t c = utf8_next(text, pos);
        auto b = windows1252_byte(c);
        if (!b)
          return unexpected(fmt::format(
              "This file is Windows-1252 and cannot hold \u201C{}\u201D. Remove that character, or save the file as "
              "UTF-8 elsewhere.",
              text.substr(start, pos - start)));
        out.push_back(*b);
      }
      return out;
    }
  }
  // Reached only by an enum value outside the five, which is written as plain UTF-8.
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace hv
