// WgConfig: the whole description of one WireGuard tunnel (the local interface and its one
// peer), its JSON form, the checks that decide whether it can drive a tunnel, and the
// readers of its addresses and allowed networks. Everything here is pure: no file, network
// or shared state. The .conf parser (wg/conf_parser.h) builds a record, the web UI keeps it
// between calls, the tunnel and the route decision read it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_error.h"
#include "lib/json.h"
#include "lib/json_reader.h"
#include "lib/secure_buffer.h"

namespace hv {

using Ipv4 = std::array<std::uint8_t, 4>;

// A dotted-decimal IPv4 address: four decimal parts of one to three digits, 0-255, no
// leading zero (a lone "0" is fine), nothing around it, at most 15 characters.
std::optional<Ipv4> parse_ipv4(std::string_view text);
std::string format_ipv4(const Ipv4& a);

// An unsigned decimal as the .conf settings and prefix lengths write it: an optional "+",
// then decimal digits only (leading zeros allowed), at most `max`.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max);

// An allowed network: the address as written (host bits kept) and a prefix length 0-32.
struct Ipv4Net {
  Ipv4 addr;
  std::uint8_t prefix;
  bool contains(const Ipv4& a) const;
  bool operator==(const Ipv4Net&) const = default;
};

// The fields in declaration order, which is also the key order of the JSON form. Key texts
// are stored as given and decoded where they are needed; the secret ones live in wiping
// buffers.
struct WgConfig {
  SecureString private_key;                         // privateKey
  std::string peer_public_key;                      // peerPublicKey
  std::optional<SecureString> preshared_key;        // presharedKey; blank counts as none
  std::string endpoint;                             // endpoint: host or address, ":", port
  Ipv4 address{};                                   // address: the interface's own address
  std::vector<std::string> allowed_ips;             // allowedIps, as written
  std::optional<std::uint16_t> persistent_keepalive;  // persistentKeepalive, seconds
  std::optional<std::uint16_t> mtu;                 // mtu; none: kDefaultWgMtu
  std::vector<std::string> dns;                     // dns servers, as written

  bool operator==(const WgConfig&) const = default;
};

// The MTU of the in-process interface when the record names none, and the range a record
// may name: every tunnel buffer holds 2,048 bytes, WireGuard adds 32 to each packet, and
// below 576 no TCP segment of useful size fits.
inline constexpr std::uint16_t kDefaultWgMtu = 1420;
inline constexpr std::uint16_t kMinWgMtu = 576;
inline constexpr std::uint16_t kMaxWgMtu = 2048 - 32;

// All nine keys in field order; absent values as null.
OrderedJson to_json(const WgConfig& c);

namespace jr {
// Named "struct WgConfig" in errors; a repeated key is refused (when the value was parsed
// keeping duplicates), unknown keys are skipped, the array form of the nine values is
// accepted, and `dns` may be left out but not null.
template <>
struct Reader<WgConfig> {
  static Expected<WgConfig, std::string> read(const Json& v);
};
}  // namespace jr

inline Expected<WgConfig, std::string> read_wg_config(const Json& v) { return jr::read<WgConfig>(v); }

// One allowed-network text: "a.b.c.d" (prefix 32) or "a.b.c.d/n" with n an unsigned decimal
// (an optional "+", leading zeros allowed) of at most 32. Blanks around the address part
// are allowed, none after the prefix.
std::optional<Ipv4Net> parse_ipv4_cidr(std::string_view text);
// The IPv4 networks of `allowedIps` in order; every other entry is skipped. Never fails.
std::vector<Ipv4Net> parse_allowed_ips(const WgConfig& config);

// Whether the record can drive a tunnel; the first failing check in a fixed order: the
// private key, the peer public key, the preshared key (unless absent or blank), a port on
// the endpoint, at least one usable allowed network, an MTU the tunnel can carry.
AppResult<void> validate_wg_config(const WgConfig& config);

}  // namespace hv
