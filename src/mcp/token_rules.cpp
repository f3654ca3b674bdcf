#include "mcp/token_rules.h"

#include "lib/encoding.h"

namespace hv::mcp {

std::optional<std::string_view> token_refusal(std::string_view token) {
  // The token comes from a JSON string, so it is valid UTF-8.
  std::size_t trimmed = trim_unicode(token).size();
  if (trimmed < 16) return kTokenTooShort;
  for (char ch : token) {
    auto u = static_cast<unsigned char>(ch);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return kTokenUnpresentable;
  }
  if (token.back() == ' ' || token.back() == '\t') return kTokenUnpresentable;
  return std::nullopt;
}

}  // namespace hv::mcp
