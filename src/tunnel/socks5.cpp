#include "tunnel/socks5.h"

#include <arpa/inet.h>

#include <algorithm>

#include "lib/encoding.h"
#include "lib/wire.h"

namespace hv {

namespace {
constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kMethodNoAuth = 0x00;
constexpr std::uint8_t kMethodNoneAcceptable = 0xFF;
constexpr std::uint8_t kCommandConnect = 1;
constexpr std::uint8_t kTypeIpv4 = 1;
constexpr std::uint8_t kTypeName = 3;
constexpr std::uint8_t kTypeIpv6 = 4;

Socks5Request need(std::size_t n) {
  Socks5Request r;
  r.need = n;
  return r;
}
Socks5Request refuse(std::uint8_t rep) {
  Socks5Request r;
  r.outcome = Socks5Request::Outcome::Refuse;
  r.reply = rep;
  return r;
}
}  // namespace

Socks5Greeting parse_socks5_greeting(std::span<const std::uint8_t> in) {
  Socks5Greeting g;
  WireReader r(in);
  auto version = r.u8();
  auto count = r.u8();
  if (!version || !count) {
    g.need = 2;
    return g;
  }
  if (*version != kVersion) {
    g.outcome = Socks5Greeting::Outcome::BadVersion;
    return g;
  }
  auto methods = r.raw(*count);
  if (!methods) {
    g.need = 2 + std::size_t{*count};
    return g;
  }
  // A client that offers only methods we do not speak (or none at all) must be told so,
  // not let in without the authentication it asked for.
  bool offered = std::find(methods->begin(), methods->end(), kMethodNoAuth) != methods->end();
  g.outcome = offered ? Socks5Greeting::Outcome::NoAuth : Socks5Greeting::Outcome::NoAcceptableMethod;
  return g;
}

Socks5Request parse_socks5_request(std::span<const std::uint8_t> in) {
  WireReader r(in);
  auto head = r.raw(4);
  if (!head) return need(4);
  // The version and reserved bytes are not checked: the greeting already said version 5.
  if ((*head)[1] != kCommandConnect) return refuse(kSocksCommandNotSupported);
  Socks5Request out;
  std::size_t total = 0;
  switch ((*head)[3]) {
    case kTypeIpv4: {
      total = 4 + 4 + 2;
      auto a = r.raw(4);
      if (!a) return need(total);
      out.host = ipv4_text(a->first<4>());
      break;
    }
    case kTypeIpv6: {
      total = 4 + 16 + 2;
      auto a = r.raw(16);
      if (!a) return need(total);
      out.host = ipv6_text(a->first<16>());
      break;
    }
    case kTypeName: {
      auto len = r.u8();
      if (!len) return need(5);
      total = 5 + std::size_t{*len} + 2;
      auto name = r.raw(*len);
      if (!name) return need(total);
      out.host = utf8_lossy(*name);
      break;
    }
    default:
      return refuse(kSocksAddressTypeNotSupported);
  }
  auto port = r.raw(2);
  if (!port) return need(total);
  out.port = static_cast<std::uint16_t>(((*port)[0] << 8) | (*port)[1]);
  out.outcome = Socks5Request::Outcome::Connect;
  return out;
}

std::array<std::uint8_t, 2> socks5_method_reply(bool accepted) {
  return {kVersion, accepted ? kMethodNoAuth : kMethodNoneAcceptable};
}

std::array<std::uint8_t, 10> socks5_reply(std::uint8_t rep) { return {kVersion, rep, 0, kTypeIpv4, 0, 0, 0, 0, 0, 0}; }

std::string ipv4_text(std::span<const std::uint8_t, 4> a) {
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, a.data(), buf, sizeof buf);
  return buf;
}

std::string ipv6_text(std::span<const std::uint8_t, 16> a) {
  // glibc's form is RFC 5952's: lower case, leading zeros dropped, the longest run of two
  // or more zero groups (the first of equal runs) shortened to "::".
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}

}  // namespace hv
