// The text encodings of the remote-file editor: recognising how a file's bytes hold text
// (or that they are not text at all) and turning edited text back into bytes. Pure
// functions of their input: no I/O, no state, no locks. Text is held as valid UTF-8.
//
// Every input that `decode_text` accepts as text comes back byte for byte from
// `encode_text` of the decoded text in the detected encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/expected.h"

namespace hv {

enum class TextEncoding : std::uint8_t {
  Utf8,         // "utf-8": UTF-8 without a mark
  Utf8Bom,      // "utf-8-bom": EF BB BF, then UTF-8
  Utf16Le,      // "utf-16le": FF FE, then code units low byte first
  Utf16Be,      // "utf-16be": FE FF, then code units high byte first
  Windows1252,  // "windows-1252": one byte per character
};

// The encoding's one outside form, the name the editor record carries.
std::string_view text_encoding_name(TextEncoding e);
// The encoding a name stands for: exactly one of the five names, byte for byte; any other
// text (other case, no hyphen, empty) means UTF-8. Never fails.
TextEncoding read_text_encoding(std::string_view name);

struct DecodedText {
  std::string text;
  TextEncoding encoding = TextEncoding::Utf8;
  bool operator==(const DecodedText&) const = default;
};

// The text and how it was encoded, or none when the bytes are not text for the editor
// (binary). Tried in order: UTF-8 after a mark, mark-led UTF-16 LE, then BE, binary (a
// zero byte), plain UTF-8, Windows-1252 (which takes any bytes).
std::optional<DecodedText> decode_text(std::span<const std::uint8_t> bytes);
inline std::optional<DecodedText> decode_text(std::string_view bytes) {
  return decode_text(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Mark-led UTF-16 of the byte order asked for, decoded strictly (a lone surrogate makes it
// none); the mark is not part of the text. None for odd lengths and a missing mark.
std::optional<std::string> decode_utf16(std::span<const std::uint8_t> bytes, bool little_endian);

// The character a Windows-1252 byte stands for. The five bytes the code page leaves
// undefined (81, 8D, 8F, 90, 9D) stand for the C1 controls of the same number.
char32_t windows1252_char(std::uint8_t byte);
// The byte for a character, the inverse of the above; none for a character the code page
// cannot hold.
std::optional<std::uint8_t> windows1252_byte(char32_t c);

// The bytes of `text` in `encoding`. Only Windows-1252 can fail: its message names the
// first character the code page cannot hold, and nothing is produced.
Expected<std::vector<std::uint8_t>, std::string> encode_text(std::string_view text, TextEncoding encoding);

}  // namespace hv
