#include "mcp/token_rules.h"

#include <cstdint>
#include <vector>

namespace hv::mcp {

namespace {

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code points of a UTF-8 text with the byte length of each; a stray byte counts as one.
struct CodePoint {
  char32_t c;
  std::size_t len;
};
std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back({c, len});
    i += len;
  }
  return out;
}

}  // namespace

std::optional<std::string_view> token_refusal(std::string_view token) {
  auto cps = code_points(token);
  std::size_t first = 0, last = cps.size();
  while (first < last && unicode_space(cps[first].c)) ++first;
  while (last > first && unicode_space(cps[last - 1].c)) --last;
  std::size_t trimmed = 0;
  for (std::size_t i = first; i < last; ++i) trimmed += cps[i].len;
  if (trimmed < 16) return kTokenTooShort;
  for (char ch : token) {
    auto u = static_cast<unsigned char>(ch);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return kTokenUnpresentable;
  }
  if (token.back() == ' ' || token.back() == '\t') return kTokenUnpresentable;
  return std::nullopt;
}

}  // namespace hv::mcp
