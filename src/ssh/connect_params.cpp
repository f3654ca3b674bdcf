// Reading the connection request. Neither record has an array form: the web UI always
// sends objects, and anything else is refused with the record's invalid-type error.
#include "ssh/connect_params.h"

#include <array>

namespace hv {

OrderedJson to_json(const ConnectResult& r) { return OrderedJson{{"connectionId", r.connection_id}, {"viaTunnel", r.via_tunnel}}; }

namespace jr {

Expected<JumpHost, std::string> Reader<JumpHost>::read(const Json& v) {
  static const std::array<Field<JumpHost>, 7> fields{
      field("host", &JumpHost::host),
      field("port", &JumpHost::port, true),
      field("username", &JumpHost::username),
      field("password", &JumpHost::password),
      field("privateKey", &JumpHost::private_key),
      field("privateKeyPath", &JumpHost::private_key_path),
      field("passphrase", &JumpHost::passphrase),
  };
  static const RecordRules rules{.name = "JumpHost", .allow_array = false};
  return read_record<JumpHost>(v, rules, fields);
}

namespace {
// The credential fields are declared in the base; the reader's table wants them as members of
// ConnectParams.
template <class M>
M ConnectParams::*as_connect(M Credentials::*m) {
  return static_cast<M ConnectParams::*>(m);
}
}  // namespace

Expected<ConnectParams, std::string> Reader<ConnectParams>::read(const Json& v) {
  static const std::array<Field<ConnectParams>, 13> fields{
      field("host", &ConnectParams::host),
      field("port", &ConnectParams::port),
      field("username", as_connect(&ConnectParams::username)),
      field("authMethod", as_connect(&ConnectParams::auth_method)),
      field("password", as_connect(&ConnectParams::password)),
      field("privateKey", as_connect(&ConnectParams::private_key)),
      field("privateKeyPath", as_connect(&ConnectParams::private_key_path)),
      field("passphrase", as_connect(&ConnectParams::passphrase)),
      field("keepAliveSecs", &ConnectParams::keep_alive_secs),
      field("cols", &ConnectParams::cols),
      field("rows", &ConnectParams::rows),
      field("jumpHosts", &ConnectParams::jump_hosts, true),
      field("shell", &ConnectParams::shell, true),
  };
  static const RecordRules rules{.name = "ConnectParams", .allow_array = false};
  return read_record<ConnectParams>(v, rules, fields);
}

}  // namespace jr
}  // namespace hv
