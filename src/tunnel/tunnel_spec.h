// TunnelSpec: the description of one port tunnel as the web UI sends it to `tunnel_start`,
// and its reader (an object with camelCase keys, or an array of the values in field order
// whose last one, `connectionId`, may be left out).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/json_reader.h"

namespace hv {

struct TunnelSpec {
  std::string id;
  std::string kind;        // "local", "remote" or "dynamic", compared exactly
  std::string session_id;  // the web UI's own; not used here
  std::string listen_host;
  std::uint16_t listen_port = 0;
  std::string dest_host;
  std::uint16_t dest_port = 0;
  std::optional<std::string> connection_id;
};

namespace jr {
template <>
struct Reader<TunnelSpec> {
  static Expected<TunnelSpec, std::string> read(const Json& v);
};
}  // namespace jr

}  // namespace hv
