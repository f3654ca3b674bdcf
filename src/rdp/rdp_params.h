// The records of a remote-desktop launch as the web UI exchanges them: RdpLaunchParams,
// read strictly (unknown, repeated and null keys refused; an array of 7 to 11 values), and
// the answer RdpLaunchResult.
#pragma once

#include <cstdint>
#include <string>

#include "lib/json.h"
#include "lib/json_reader.h"
#include "lib/secure_buffer.h"

namespace hv {

struct RdpLaunchParams {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  // Read so that a malformed value is refused, then wiped: nothing of the launch uses it.
  SecureString password;
  std::string domain;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool accept_unknown_certificate = false;
  bool play_audio = false;
  bool share_clipboard = false;
  std::string title;
};

// Overwrites the password's bytes (the inline buffer of a short one too) and empties it.
void forget_password(RdpLaunchParams& params);

struct RdpLaunchResult {
  std::string connection_id;
  std::string client;
  bool via_tunnel = false;
};
OrderedJson to_json(const RdpLaunchResult& r);

namespace jr {
template <>
struct Reader<RdpLaunchParams> {
  static Expected<RdpLaunchParams, std::string> read(const Json& v);
};
}  // namespace jr

}  // namespace hv
