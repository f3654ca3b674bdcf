// The connection request the web UI sends to ssh_connect (`ConnectParams`, with its jump
// chain of `JumpHost`s) and the answer `ConnectResult`. Both records are read through the
// one record reader: unknown keys are skipped unexamined, a repeated key counts with its
// last value, and the first failing key in byte order of the key texts ends the reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/expected.h"
#include "lib/json_reader.h"
#include "lib/secure_buffer.h"

namespace hv {

// Passwords, key texts and passphrases are held in wiping buffers.
struct JumpHost {
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  std::optional<SecureString> password;
  std::optional<SecureString> private_key;
  std::optional<std::string> private_key_path;
  std::optional<SecureString> passphrase;
};

struct ConnectParams {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string auth_method;  // "password", "key" or "agent"
  std::optional<SecureString> password;
  std::optional<SecureString> private_key;
  std::optional<std::string> private_key_path;
  std::optional<SecureString> passphrase;
  std::uint64_t keep_alive_secs = 0;  // 0: no keep-alive
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  std::vector<JumpHost> jump_hosts;
  bool shell = true;
};

struct ConnectResult {
  std::string connection_id;
  bool via_tunnel = false;
};
OrderedJson to_json(const ConnectResult& r);

namespace jr {
template <>
struct Reader<JumpHost> {
  static Expected<JumpHost, std::string> read(const Json& v);
};
template <>
struct Reader<ConnectParams> {
  static Expected<ConnectParams, std::string> read(const Json& v);
};
}  // namespace jr

inline Expected<ConnectParams, std::string> read_connect_params(const Json& v) { return jr::read<ConnectParams>(v); }

}  // namespace hv
