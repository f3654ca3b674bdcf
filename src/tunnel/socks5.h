// The SOCKS5 server side of dynamic tunnels (RFC 1928): CONNECT only, no authentication.
// Pure parsing of what a client sent so far, so that the handshake can be read in exact
// steps on the runtime (nothing past the request is taken from the socket: what the client
// sends next belongs to the forwarded stream) and fuzzed on its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace hv {

// The longest greeting (2 + 255 methods) and request (4 + 1 + 255 + 2) a client can send.
inline constexpr std::size_t kSocks5MaxMessage = 262;

inline constexpr std::uint8_t kSocksSucceeded = 0x00;
inline constexpr std::uint8_t kSocksConnectionRefused = 0x05;
inline constexpr std::uint8_t kSocksCommandNotSupported = 0x07;
inline constexpr std::uint8_t kSocksAddressTypeNotSupported = 0x08;

struct Socks5Greeting {
  enum class Outcome {
    NeedMore,            // read until `need` bytes are there, then parse again
    BadVersion,          // not SOCKS5: close without a reply
    NoAcceptableMethod,  // "no authentication" was not offered: answer 05 FF and close
    NoAuth,              // answer 05 00, then read the request
  };
  Outcome outcome = Outcome::NeedMore;
  std::size_t need = 0;
};

struct Socks5Request {
  enum class Outcome {
    NeedMore,  // read until `need` bytes are there, then parse again
    Connect,   // open a channel to `host`:`port`
    Refuse,    // answer with `reply` and close
  };
  Outcome outcome = Outcome::NeedMore;
  std::size_t need = 0;
  std::uint8_t reply = 0;
  std::string host;  // dotted IPv4, RFC 5952 IPv6, or the name as lossy UTF-8
  std::uint16_t port = 0;
};

// `in` is everything the client sent of this message so far (at most kSocks5MaxMessage).
Socks5Greeting parse_socks5_greeting(std::span<const std::uint8_t> in);
Socks5Request parse_socks5_request(std::span<const std::uint8_t> in);

// The method-selection answer.
std::array<std::uint8_t, 2> socks5_method_reply(bool accepted);
// The ten-byte reply to a request: the code, bound address 0.0.0.0, bound port 0.
std::array<std::uint8_t, 10> socks5_reply(std::uint8_t rep);

// An IPv4 or IPv6 address as text: dotted decimal, or RFC 5952 without brackets.
std::string ipv4_text(std::span<const std::uint8_t, 4> a);
std::string ipv6_text(std::span<const std::uint8_t, 16> a);

}  // namespace hv
