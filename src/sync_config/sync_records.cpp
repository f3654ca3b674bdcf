/*
 * Two field tables drive the reading of both records through one generic reader, while to_json
 * writes a connection key by key. Both text forms are to_json followed by dump and differ only in
 * the indent, so a new connection setting needs a place in the table and in to_json.
 */
#include "sync_config/sync_records.h"

#include <array>

namespace hv {

namespace {

using jr::field;

const std::array<jr::Field<SyncConnection>, 9> kConnectionFields{{
    field("provider", &SyncConnection::provider),
    field("endpoint", &SyncConnection::endpoint),
    field("username", &SyncConnection::username, true),
    field("bucket", &SyncConnection::bucket),
    field("region", &SyncConnection::region),
    field("autoSync", &SyncConnection::auto_sync, true),
    field("lastSyncedAt", &SyncConnection::last_synced_at),
    field("port", &SyncConnection::port),
    field("remotePath", &SyncConnection::remote_path),
}};

// Array values go by position, and the two records agree only in the first three: the fourth is
// password here but bucket in kConnectionFields.
const std::array<jr::Field<SyncConfig>, 11> kConfigFields{{
    field("provider", &SyncConfig::provider),
    field("endpoint", &SyncConfig::endpoint),
    field("username", &SyncConfig::username, true),
    field("password", &SyncConfig::password),
    field("bucket", &SyncConfig::bucket),
    field("region", &SyncConfig::region),
    field("port", &SyncConfig::port),
    field("remotePath", &SyncConfig::remote_path),
    field("privateKey", &SyncConfig::private_key),
    field("privateKeyPath", &SyncConfig::private_key_path),
    field("passphrase", &SyncConfig::passphrase),
}};

// Both records may be given as an array of two values or more (provider and endpoint).
constexpr jr::RecordRules kConnectionRules{"SyncConnection", false, true, true, 2};
constexpr jr::RecordRules kConfigRules{"SyncConfig", false, true, true, 2};

template <class T>
OrderedJson or_null(const std::optional<T>& v) {
  // Only an absent value becomes null: an empty string stays "" and port 0 stays 0.
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

AppResult<std::string> dump(const OrderedJson& j, int indent) {
  // The library throws on a string that is not valid UTF-8; callers get an error value instead.
  try {
    return j.dump(indent);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(AppError::json(e.what()));
  }
}

}  // namespace

Expected<SyncConnection, std::string> read_sync_connection(const Json& v) {
  return jr::read_record(v, kConnectionRules, kConnectionFields);
}

Expected<SyncConfig, std::string> read_sync_config(const Json& v) {
  return jr::read_record(v, kConfigRules, kConfigFields);
}

// OrderedJson keeps the order of assignment, so these lines fix the key order. Each key must match
// its name in kConnectionFields: unknown keys are skipped on reading, and the value would not come
// back.
OrderedJson to_json(const SyncConnection& c) {
  OrderedJson j = OrderedJson::object();
  j["provider"] = c.provider;
  j["endpoint"] = c.endpoint;
  j["username"] = c.username;
  j["bucket"] = or_null(c.bucket);
  j["region"] = or_null(c.region);
  j["autoSync"] = c.auto_sync;
  j["lastSyncedAt"] = or_null(c.last_synced_at);
  j["port"] = or_null(c.port);
  j["remotePath"] = or_null(c.remote_path);
  return j;
}

AppResult<std::string> sync_connection_compact(const SyncConnection& c) { return dump(to_json(c), -1); }
AppResult<std::string> sync_connection_indented(const SyncConnection& c) { return dump(to_json(c), 2); }

}  // namespace hv
