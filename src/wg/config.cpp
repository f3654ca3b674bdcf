// The WgConfig record: its JSON form, the address and network readers, and the checks.
#include "wg/config.h"

#include <fmt/format.h>

#include "lib/encoding.h"
#include "wg/keys.h"

namespace hv {

// `v` is at most `max` before each digit, so `max` * 10 + 9 must fit in 64 bits for the sum to be
// exact; the limits of 255 and 65535 used here are far below that. With 255, "300" goes 3, 30, 300
// and stops.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view s, std::uint64_t max) {
  // The sign goes before the empty test, so a lone "+" is refused instead of being read as 0.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
    if (v > max) return std::nullopt;  // also keeps long digit runs from overflowing
  }
  return v;
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  Ipv4 out{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t dot = text.find('.', pos);
    bool last = i == 3;
    // A dot must follow each of the first three parts and none the fourth: "1.2.3" fails at the
    // third part, "1.2.3.4.5" at the fourth.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    std::string_view part = text.substr(pos, last ? std::string_view::npos : dot - pos);
    // Three digits keep `v` at 999 or less, so it cannot overflow before the 255 test. "010" is
    // refused because some readers take a leading zero as octal.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + unsigned(c - '0');
    }
    if (v > 255) return std::nullopt;
    out[i] = std::uint8_t(v);
    // After the fourth part `dot` is npos and this wraps to 0, but the loop ends before `pos` is
    // used again.
    pos = dot + 1;
  }
  return out;
}

std::string format_ipv4(const Ipv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

bool Ipv4Net::contains(const Ipv4& a) const {
  if (prefix == 0) return true;
  auto word = [](const Ipv4& x) {
    return (std::uint32_t(x[0]) << 24) | (std::uint32_t(x[1]) << 16) | (std::uint32_t(x[2]) << 8) | x[3];
  };
  // For /24 the shift leaves 0xff and the mask is 0xffffff00. 32 takes its own branch because
  // shifting a 32-bit value by 32 is undefined.
  std::uint32_t mask = prefix >= 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
  return (word(addr) & mask) == (word(a) & mask);
}

OrderedJson to_json(const WgConfig& c) {
  auto text = [](const SecureString& s) { return std::string(s.data(), s.size()); };
  // Tests whether a value is present, not whether it is zero: a keepalive of 0 is written as 0,
  // not null.
  auto opt = [](const auto& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  OrderedJson j = OrderedJson::object();
  j["privateKey"] = text(c.private_key);
  j["peerPublicKey"] = c.peer_public_key;
  j["presharedKey"] = c.preshared_key ? OrderedJson(text(*c.preshared_key)) : OrderedJson(nullptr);
  j["endpoint"] = c.endpoint;
  j["address"] = format_ipv4(c.address);
  j["allowedIps"] = c.allowed_ips;
  j["persistentKeepalive"] = opt(c.persistent_keepalive);
  j["mtu"] = opt(c.mtu);
  j["dns"] = c.dns;
  return j;
}

namespace jr {

// Settles only the shape and types of the record. A key that does not decode or an MTU out of
// range still gets through, and is caught when validate_wg_config is called on the result.
Expected<WgConfig, std::string> Reader<WgConfig>::read(const Json& v) {
  // Written by hand because the JSON form is dotted text while the member is four bytes. A value
  // that is not a string and a string that is no address get different errors.
  static const Field<WgConfig> address{
      "address",
      [](const Json& j, WgConfig& c) -> Expected<void, std::string> {
        static constexpr std::string_view kExpected = "IPv4 address";
        if (!j.is_string()) return unexpected(invalid_type(j, kExpected));
        auto a = parse_ipv4(j.get_ref<const std::string&>());
        if (!a) return unexpected(invalid_value(j, kExpected));
        c.address = *a;
        return {};
      },
      false};
  // The array form goes by position, so the order of this list is part of the format; moving an
  // entry would change what existing arrays mean.
  static const std::array<Field<WgConfig>, 9> fields{
      field("privateKey", &WgConfig::private_key),
      field("peerPublicKey", &WgConfig::peer_public_key),
      field("presharedKey", &WgConfig::preshared_key),
      field("endpoint", &WgConfig::endpoint),
      address,
      field("allowedIps", &WgConfig::allowed_ips),
      field("persistentKeepalive", &WgConfig::persistent_keepalive),
      field("mtu", &WgConfig::mtu),
      field("dns", &WgConfig::dns, /*has_default=*/true),
  };
  // The array form may leave out only the last value, `dns`.
  static const RecordRules rules{.name = "WgConfig", .refuse_duplicates = true, .min_array = 8};
  return read_record<WgConfig>(v, rules, fields);
}

}  // namespace jr

std::optional<Ipv4Net> parse_ipv4_cidr(std::string_view text) {
  std::size_t slash = text.find('/');
  std::uint8_t prefix = 32;
  if (slash != std::string_view::npos) {
    // The prefix text is read as an 8-bit number first: "/300" is as unusable as "/33".
    auto p = parse_unsigned_decimal(text.substr(slash + 1), 255);
    if (!p || *p > 32) return std::nullopt;
    prefix = std::uint8_t(*p);
  }
  auto addr = parse_ipv4(trim_unicode(text.substr(0, slash)));
  if (!addr) return std::nullopt;
  return Ipv4Net{*addr, prefix};
}

// The result can be shorter than `allowed_ips`, so positions in the two lists do not correspond.
std::vector<Ipv4Net> parse_allowed_ips(const WgConfig& config) {
  std::vector<Ipv4Net> out;
  for (const auto& entry : config.allowed_ips)
    if (auto net = parse_ipv4_cidr(entry)) out.push_back(*net);
  return out;
}

AppResult<void> validate_wg_config(const WgConfig& c) {
  auto view = [](const SecureString& s) { return std::string_view(s.data(), s.size()); };
  // The decoded keys are thrown away; only success counts, and the record goes on holding the
  // text.
  HV_TRY_VOID(decode_wg_key(view(c.private_key), "private key"));
  HV_TRY_VOID(decode_wg_key(c.peer_public_key, "peer public key"));
  // The .conf parser never stores a blank preshared key, but a record from the web UI may carry
  // one, hence the trim.
  if (c.preshared_key && !trim_unicode(view(*c.preshared_key)).empty())
    HV_TRY_VOID(decode_wg_key(view(*c.preshared_key), "preshared key"));
  if (c.endpoint.find(':') == std::string::npos)
    return unexpected(AppError::other("The endpoint needs a port, for example vpn.example.com:51820."));
  // Counts usable networks, not entries: a list holding only "::/0" is refused although it is not
  // empty.
  if (parse_allowed_ips(c).empty())
    return unexpected(AppError::other("No usable AllowedIPs. Without one, nothing would be routed through this tunnel."));
  // Both ends are allowed, 576 and 2016 (2048 - 32). An absent MTU passes.
  if (c.mtu && (*c.mtu < kMinWgMtu || *c.mtu > kMaxWgMtu))
    return unexpected(AppError::other(
        fmt::format("The MTU is {}; this tunnel takes an MTU from {} to {}.", *c.mtu, kMinWgMtu, kMaxWgMtu)));
  return {};
}

}  // namespace hv
