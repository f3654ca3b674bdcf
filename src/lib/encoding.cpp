/*
 * Converts between bytes and text: base64, hex, percent encoding, random identifiers, shell
 * quoting and UTF-8. utf8_seq is the strict check behind utf8_lossy, utf8_valid and
 * utf8_complete_prefix. utf8_next decodes without checking, and utf8_take and the Unicode trimming
 * rest on it, so text from outside has to be validated or repaired first. Functions that return a
 * string_view return a part of the caller's text, which must outlive the result.
 */
#include "lib/encoding.h"

#include <cstdio>
#include <cstdlib>
#include <openssl/rand.h>

namespace hv {

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns -1 for a character outside the form's alphabet. That includes '=', line breaks and the
// other alphabet's two signs, so decoding is strict.
int b64_value(char c, B64 form) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (form == B64::UrlUnpadded) {
    if (c == '-') return 62;
    if (c == '_') return 63;
  } else {
    if (c == '+') return 62;
    if (c == '/') return 63;
  }
  return -1;
}
}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data, B64 form) {
  const char* alpha = form == B64::UrlUnpadded ? kUrl : kStd;
  bool pad = form == B64::Standard;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, read out as four groups of six. The top group needs no mask
    // because nothing lies above bit 23.
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  std::size_t rest = data.size() - i;
  // One byte left over gives 8 bits, filled with zeros to two characters: 0xFF becomes 63 and 48,
  // "/w", then "==" when padded. Two bytes give three characters.
  if (rest == 1) {
    std::uint32_t v = data[i] << 16;
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

namespace {

// A template so that the secure variant decodes straight into its own container, with no copy in
// an ordinary one.
template <class Out>
std::optional<Out> decode_base64(std::string_view text, B64 form) {
  std::size_t len = text.size();
  if (form == B64::Standard) {
    if (len % 4 != 0) return std::nullopt;
    // At most two signs are stripped. In "A===" the third stays in the text and is refused below
    // as a character outside the alphabet.
    std::size_t pads = 0;
    while (pads < 2 && len > pads && text[len - 1 - pads] == '=') ++pads;
    len -= pads;
  }
  // A single character in the last group carries 6 bits, too few for a byte.
  if (len % 4 == 1) return std::nullopt;
  Out out;
  out.reserve(len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    int v = b64_value(text[i], form);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps only the bits not yet written out, at most four, so the accumulator never grows past
      // 12 bits.
      acc &= (1u << bits) - 1;
    }
  }
  // "/w" gives 0xFF with nothing left over; "/x" would give the same byte with a 1 left and is
  // refused, so two texts cannot decode to the same bytes.
  if (acc != 0) return std::nullopt;  // non-canonical trailing bits
  return out;
}

}  // namespace

std::optional<Bytes> base64_decode(std::string_view text, B64 form) { return decode_base64<Bytes>(text, form); }

std::optional<SecureBytes> base64_decode_secure(std::string_view text, B64 form) {
  return decode_base64<SecureBytes>(text, form);
}

// Ends the process on failure instead of reporting it, so no caller can go on with predictable
// bytes. The length is passed as an int and must fit one.
void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("fatal: the system random source failed\n", stderr);
    std::abort();
  }
}

std::string uuid_v4() {
  std::uint8_t b[16];
  random_bytes(b);
  // The high half of byte 6 holds the version, 4, and the top two bits of byte 8 the variant,
  // binary 10: 0xAB becomes 0x4B, and 0xFF becomes 0xBF. The other 122 bits stay random.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give the groups 8-4-4-4-12, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

namespace {
// Length of the valid sequence starting at s[i], or 0 with `bad` = length of the maximal
// invalid subpart (at least 1).
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& bad, bool* truncated = nullptr) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // These bounds apply to the second byte only. The special cases below narrow them to refuse
  // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) { need = 2; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) { need = 2; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) { need = 3; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) { need = 3; hi = 0x8F; }
  else return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      if (truncated) *truncated = true;
      return 0;
    }
    unsigned char x = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is not counted, since it may start a sequence itself: in E2 82 41, bad is
    // 2 and the 41 is read next as "A".
    if (x < l || x > h) { bad = k; return 0; }
  }
  return need + 1;
}
}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad;
    std::size_t n = utf8_seq(s, i, bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // One U+FFFD for each invalid part, not for each byte. A lone bad byte grows to three, so
      // the result can be longer than the input.
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

bool utf8_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad;
    std::size_t n = utf8_seq(s, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

// For text that arrives in pieces: "a" followed by E2 82 gives 1, and the two bytes can wait for
// the rest. Bytes that are wrong rather than cut count as complete, so they are not held back
// forever.
std::size_t utf8_complete_prefix(std::string_view s) {
  // Look back over at most 3 bytes for a lead byte whose sequence is cut by the end.
  std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation: keep looking for the lead
    std::size_t bad;
    bool cut = false;
    if (utf8_seq(s, n - back, bad, &cut) == 0 && cut) return n - back;  // cut short, not wrong
    return n;
  }
  return n;
}

// Needs pos inside the text. E2 82 AC gives 2, then 0x82, then 0x20AC. On a sequence cut by the
// end, pos moves past the size, which utf8_take allows for.
char32_t utf8_next(std::string_view t, std::size_t& pos) {
  unsigned char c = static_cast<unsigned char>(t[pos]);
  if (c < 0x80) { ++pos; return c; }
  int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  char32_t cp = c & (0x3F >> n);
  for (int k = 1; k <= n && pos + k < t.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(t[pos + k]) & 0x3F);
  pos += n + 1;
  return cp;
}

// Does not check the code point: surrogates and values above U+10FFFF are the caller's to keep
// out.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) out += static_cast<char>(cp);
  else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t utf8_count(std::string_view t) {
  std::size_t n = 0;
  for (unsigned char c : t) n += (c & 0xC0) != 0x80;
  return n;
}

// Counts code points, not bytes; a text with fewer than n comes back whole.
std::string_view utf8_take(std::string_view t, std::size_t n) {
  std::size_t pos = 0;
  while (n-- && pos < t.size()) utf8_next(t, pos);
  return t.substr(0, std::min(pos, t.size()));
}

// Zero-width characters such as U+200B are not in the set, so trimming keeps them.
bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Folds only A to Z, whatever the locale. Sizes are compared first because std::equal reads as
// many characters of b as a has.
bool ascii_iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// A text of slashes only, the root "/" included, becomes empty.
std::string_view trim_trailing_slashes(std::string_view t) {
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return t;
}

std::string_view trim_unicode_start(std::string_view t) {
  std::size_t pos = 0;
  while (pos < t.size()) {
    std::size_t next = pos;
    if (!is_unicode_whitespace(utf8_next(t, next))) break;
    pos = next;
  }
  return t.substr(pos);
}

std::string_view trim_unicode_end(std::string_view t) {
  std::size_t end = t.size();
  while (end > 0) {
    // Steps back from the last byte to its lead byte, so that a whole character is tested: U+3000
    // is E3 80 80, two steps back.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    if (!is_unicode_whitespace(utf8_next(t, p))) break;
    end = start;
  }
  return t.substr(0, end);
}

std::string_view trim_unicode(std::string_view t) { return trim_unicode_end(trim_unicode_start(t)); }

std::string to_hex(std::span<const std::uint8_t> data) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(data.size() * 2);
  for (auto b : data) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

std::string percent_encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Works byte by byte, so "é" becomes %C3%A9 and a space %20, not "+". The unsigned type keeps c
  // >> 4 a valid index for bytes above 0x7F.
  for (unsigned char c : value) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string quote_shell_arg(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'. An empty text gives '', still one argument.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

}  // namespace hv
