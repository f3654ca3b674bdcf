// The ".conf" grammar: lines, comments cut at "#" or ";", section headers, "key = value"
// settings placed by section (all [Interface] sections, only the first [Peer]), then the
// record built by looking up nine keys in a fixed order and checked.
#include "wg/conf_parser.h"

#include <fmt/format.h>

#include "lib/encoding.h"

namespace hv {

namespace {

using Settings = std::vector<std::pair<std::string, std::string_view>>;

// Only A-Z change, whatever the locale, so UTF-8 bytes pass through untouched. Section names and
// keys are both stored this way, which is why every lookup below uses a lower-case literal.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The first setting of `key`; later ones never count.
std::optional<std::string_view> lookup(const Settings& list, std::string_view key) {
  for (const auto& [k, v] : list)
    if (k == key) return v;
  return std::nullopt;
}

// Calls `f` once more than there are commas, so at least once even for an empty value: "a,,b"
// gives "a", "" and "b". Pieces arrive untrimmed, and `f` cannot stop the walk.
template <class F>
void for_each_piece(std::string_view value, F&& f) {
  for (;;) {
    std::size_t comma = value.find(',');
    f(value.substr(0, comma));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

std::vector<std::string> list_value(std::string_view value) {
  std::vector<std::string> out;
  for_each_piece(value, [&](std::string_view piece) {
    piece = trim_unicode(piece);
    if (!piece.empty()) out.emplace_back(piece);
  });
  return out;
}

// Absent, unreadable and above 65535 all give none: "off" or "70000" is dropped without an error.
// An MTU of "100" does fit, so it gets as far as validate_wg_config and is refused there.
std::optional<std::uint16_t> u16_value(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  auto v = parse_unsigned_decimal(*value, 65535);
  if (!v) return std::nullopt;
  return std::uint16_t(*v);
}

AppError missing(std::string_view key, std::string_view section) {
  return AppError::other(fmt::format("The configuration has no {} in [{}].", key, section));
}

}  // namespace

AppResult<WgConfig> parse_wireguard_conf(std::string_view text) {
  // The stored values are views into `text`, not copies, so private keys gain no second copy here;
  // whatever goes into the record has to be copied out of them.
  Settings interface, peer;
  std::string section;
  int peers = 0;
  for (std::string_view rest = text; !rest.empty();) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // A "\r" before the line end goes with the trim below, being white space.
    line = trim_unicode(line.substr(0, line.find_first_of("#;")));
    if (line.empty()) continue;
    if (line.front() == '[') {
      // Brackets are stripped from both ends. A header of brackets alone leaves an empty name, and
      // the settings under it are dropped until the next header.
      std::size_t first = line.find_first_not_of("[]");
      std::string_view name;
      if (first != std::string_view::npos) name = line.substr(first, line.find_last_not_of("[]") - first + 1);
      section = ascii_lower(name);
      if (section == "peer") ++peers;
      continue;
    }
    // The first "=" splits the line, so the "=" padding at the end of a base64 key stays in the
    // value.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = ascii_lower(trim_unicode(line.substr(0, eq)));
    std::string_view value = trim_unicode(line.substr(eq + 1));
    if (section == "interface") interface.emplace_back(std::move(key), value);
    else if (section == "peer" && peers == 1) peer.emplace_back(std::move(key), value);
  }

  WgConfig c;
  auto address = lookup(interface, "address");
  if (!address) return unexpected(missing("Address", "Interface"));
  std::optional<Ipv4> addr;
  for_each_piece(*address, [&](std::string_view piece) {
    if (addr) return;
    piece = trim_unicode(piece);
    addr = parse_ipv4(trim_unicode(piece.substr(0, piece.find('/'))));
  });
  if (!addr)
    return unexpected(AppError::other(fmt::format(
        "No IPv4 address in \u201cAddress = {}\u201d. IPv6-only tunnels are not supported yet.", *address)));
  c.address = *addr;

  // A missing key is no error at this point; the list stays empty and the final check refuses the
  // record.
  if (auto v = lookup(peer, "allowedips")) c.allowed_ips = list_value(*v);

  auto private_key = lookup(interface, "privatekey");
  if (!private_key) return unexpected(missing("PrivateKey", "Interface"));
  c.private_key = secure_copy(*private_key);

  auto public_key = lookup(peer, "publickey");
  if (!public_key) return unexpected(missing("PublicKey", "Peer"));
  c.peer_public_key = std::string(*public_key);

  // The value is already trimmed, so "PresharedKey =" followed by blanks is empty here and counts
  // as none.
  if (auto v = lookup(peer, "presharedkey"); v && !v->empty()) c.preshared_key = secure_copy(*v);

  auto endpoint = lookup(peer, "endpoint");
  if (!endpoint) return unexpected(missing("Endpoint", "Peer"));
  c.endpoint = std::string(*endpoint);

  c.persistent_keepalive = u16_value(lookup(peer, "persistentkeepalive"));
  c.mtu = u16_value(lookup(interface, "mtu"));
  if (auto v = lookup(interface, "dns")) c.dns = list_value(*v);

  HV_TRY_VOID(validate_wg_config(c));
  return c;
}

}  // namespace hv
