// The two sync settings records: `SyncConnection`, the non-secret settings that live in the
// settings file and travel in setup codes, and `SyncConfig`, what one transfer needs,
// credentials included. Both are read from command arguments (an object or the array of
// their values) and `SyncConnection` is written in the compact and the indented form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/app_error.h"
#include "lib/json.h"
#include "lib/json_reader.h"
#include "lib/secure_buffer.h"

namespace hv {

struct SyncConnection {
  std::string provider;
  std::string endpoint;
  std::string username;
  std::optional<std::string> bucket;
  std::optional<std::string> region;
  bool auto_sync = false;
  std::optional<std::int64_t> last_synced_at;
  std::optional<std::uint16_t> port;
  std::optional<std::string> remote_path;

  bool operator==(const SyncConnection&) const = default;
};

// Lives only while the command that received it runs; the three secrets are wiped with it.
struct SyncConfig {
  std::string provider;
  std::string endpoint;
  std::string username;
  std::optional<SecureString> password;
  std::optional<std::string> bucket;
  std::optional<std::string> region;
  std::optional<std::uint16_t> port;
  std::optional<std::string> remote_path;
  std::optional<SecureString> private_key;
  std::optional<std::string> private_key_path;
  std::optional<SecureString> passphrase;
};

// Readers: an object (exact keys, unknown keys skipped, a repeated key refused when the value
// was parsed with repeated-key marks) or an array of at least `provider` and `endpoint`.
Expected<SyncConnection, std::string> read_sync_connection(const Json& v);
Expected<SyncConfig, std::string> read_sync_config(const Json& v);

// All nine keys in declaration order, absent values as null.
OrderedJson to_json(const SyncConnection& c);
// The text forms: compact (no white space) and indented (two spaces, the settings file's
// form, no line end after the closing brace).
AppResult<std::string> sync_connection_compact(const SyncConnection& c);
AppResult<std::string> sync_connection_indented(const SyncConnection& c);

}  // namespace hv
