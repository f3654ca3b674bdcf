/*
 * Decides from a request's head alone whether it may reach the MCP handling. check_head runs the
 * tests in a fixed order and returns the first refusal, so a later test can rely on the earlier
 * ones having passed. Host and Origin both end in loopback_authority, which accepts just a few
 * exact loopback spellings. Nothing here keeps state; the functions read views that the caller
 * must keep alive during the call.
 */
#include "mcp/http_checks.h"

#include <openssl/crypto.h>

#include "lib/encoding.h"

namespace hv::mcp {

namespace {

constexpr std::string_view kBearerRefusal = "A valid bearer token is required.";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// A port after a colon: one to five digits, at most 65535.
bool valid_port(std::string_view s) {
  // The five-digit cap keeps the sum at 99999 or less, so it cannot overflow before the range
  // test. An empty string, as left by "localhost:", is refused.
  if (s.empty() || s.size() > 5) return false;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// The port of "name:port" or "[v6]:port", when the authority names one, and whether the
// text after the name reads as such.
bool authority_port_valid(std::string_view a) {
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return true;  // not a port question: the name check refuses it
    auto rest = a.substr(close + 1);
    // Text such as "[::1]x" passes here because it names no port; loopback_authority refuses it
    // later.
    return rest.empty() || rest.front() != ':' || valid_port(rest.substr(1));
  }
  auto colon = a.find(':');
  // The cut is at the first colon, so an unbracketed "::1" leaves ":1", which fails the digit
  // test.
  return colon == std::string_view::npos || valid_port(a.substr(colon + 1));
}

// "name" or "name:port" with a loopback name.
bool loopback_authority(std::string_view a) {
  if (!authority_port_valid(a)) return false;
  std::string_view name = a;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return false;
    auto rest = a.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    // The brackets are part of the comparison, so a longer spelling of the same IPv6 address is
    // refused.
    return a.substr(0, close + 1) == "[::1]";
  }
  auto colon = a.find(':');
  if (colon != std::string_view::npos) name = a.substr(0, colon);
  return ascii_iequals(name, "localhost") || name == "127.0.0.1";
}

}  // namespace

bool is_mcp_path(std::string_view target) {
  auto q = target.find_first_of("?#");
  // Without "?" or "#", q is npos and substr keeps the whole target. "/mcp?x=1" becomes "/mcp",
  // while "/mcpx" matches neither form below.
  auto path = target.substr(0, q);
  return path == "/mcp" || path.starts_with("/mcp/");
}

bool bearer_matches(std::string_view authorization, std::string_view token) {
  for (char c : authorization) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization.starts_with(kScheme)) return false;
  auto credential = authorization.substr(kScheme.size());
  // CRYPTO_memcmp reads token.size() bytes from both sides, so the lengths must agree first. Its
  // running time does not depend on where the bytes differ.
  if (credential.size() != token.size()) return false;
  return CRYPTO_memcmp(credential.data(), token.data(), token.size()) == 0;
}

bool host_admitted(std::string_view host) { return loopback_authority(host); }

bool origin_admitted(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://")) rest = origin.substr(7);
  else if (origin.starts_with("https://")) rest = origin.substr(8);
  else return false;
  if (rest.ends_with("/")) rest.remove_suffix(1);
  return !rest.empty() && loopback_authority(rest);
}

HeaderRefusal malformed_request() { return HeaderRefusal{400, std::string(kPlainText), "Bad Request", false}; }

std::optional<HeaderRefusal> check_head(const RequestHead& head, std::string_view token) {
  if ((head.version != 10 && head.version != 11) || head.host_count > 1 || head.length_and_chunked ||
      (head.host && !authority_port_valid(*head.host)))
    return malformed_request();
  // The bearer is tested before the path, so a caller without the token gets 401 whether or not
  // the path exists.
  if (!head.authorization || !bearer_matches(*head.authorization, token))
    return HeaderRefusal{401, std::string(kPlainText), std::string(kBearerRefusal), true};
  if (!is_mcp_path(head.target)) return HeaderRefusal{404, std::string(kPlainText), "Not Found", false};
  // A missing Host passes the form test above and is refused here with 403; a missing Origin is
  // accepted below.
  if (!head.host || !host_admitted(*head.host))
    return HeaderRefusal{403, std::string(kPlainText), "Forbidden: Host header is not allowed", false};
  if (head.origin && !origin_admitted(*head.origin))
    return HeaderRefusal{403, std::string(kPlainText), "Forbidden: Origin header is not allowed", false};
  return std::nullopt;
}

}  // namespace hv::mcp
