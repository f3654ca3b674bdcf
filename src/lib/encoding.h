// Text and byte encodings shared by every module: Base64 in its three forms, UUID v4 text,
// UTF-8 decoding with replacement, the Unicode White_Space trim and query-value
// percent-encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/secure_buffer.h"

namespace hv {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

enum class B64 {
  Standard,          // A-Z a-z 0-9 + /, "=" padding
  StandardUnpadded,  // same alphabet, no padding
  UrlUnpadded,       // A-Z a-z 0-9 - _, no padding
};

std::string base64_encode(std::span<const std::uint8_t> data, B64 form = B64::Standard);
inline std::string base64_encode(std::string_view data, B64 form = B64::Standard) {
  return base64_encode(as_bytes(data), form);
}
// Strict decoding: wrong characters, wrong padding for the form or non-zero trailing bits fail.
std::optional<Bytes> base64_decode(std::string_view text, B64 form = B64::Standard);
// The same into a wiping buffer, for text that carries a secret.
std::optional<SecureBytes> base64_decode_secure(std::string_view text, B64 form = B64::Standard);

// A random (version 4) UUID in lower-case hexadecimal with hyphens, 36 characters.
std::string uuid_v4();

// Fills `out` from the operating system's random source. Aborts the process if the source
// fails, since nothing secret can be made without it.
void random_bytes(std::span<std::uint8_t> out);

// Decodes UTF-8, replacing each maximal invalid subpart by U+FFFD (the Unicode "best
// practice" also used by WHATWG decoders).
std::string utf8_lossy(std::string_view bytes);
inline std::string utf8_lossy(std::span<const std::uint8_t> bytes) { return utf8_lossy(as_chars(bytes)); }
bool utf8_valid(std::string_view bytes);

// Length of the longest prefix of `bytes` that holds no incomplete sequence at its end:
// the rest (at most 3 bytes) may still be completed by the next chunk.
std::size_t utf8_complete_prefix(std::string_view bytes);

// Decodes the next code point of valid UTF-8 text at `pos`, advancing `pos`.
char32_t utf8_next(std::string_view text, std::size_t& pos);
void utf8_append(std::string& out, char32_t cp);
std::size_t utf8_count(std::string_view text);
// The first `n` code points of valid UTF-8 text.
std::string_view utf8_take(std::string_view text, std::size_t n);

bool is_unicode_whitespace(char32_t cp);
// Removes Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);

// Whether two texts are equal when ASCII letters are folded to lower case (header names,
// "localhost", session names); other bytes compare as they are.
bool ascii_iequals(std::string_view a, std::string_view b);
// The text without the "/" signs it ends with ("a/b//" -> "a/b", "/" -> "").
std::string_view trim_trailing_slashes(std::string_view text);

std::string to_hex(std::span<const std::uint8_t> data);

// Percent-encodes every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~), so that a
// value can never add, end or alter a query parameter of the address it is put into.
std::string percent_encode_query_value(std::string_view value);

// POSIX single-quote quoting of one shell word: ' becomes '\''.
std::string quote_shell_arg(std::string_view text);

}  // namespace hv
