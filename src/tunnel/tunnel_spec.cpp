#include "tunnel/tunnel_spec.h"

#include <array>

namespace hv::jr {

Expected<TunnelSpec, std::string> Reader<TunnelSpec>::read(const Json& v) {
  static const std::array<Field<TunnelSpec>, 8> fields{
      field("id", &TunnelSpec::id),
      field("kind", &TunnelSpec::kind),
      field("sessionId", &TunnelSpec::session_id),
      field("listenHost", &TunnelSpec::listen_host),
      field("listenPort", &TunnelSpec::listen_port),
      field("destHost", &TunnelSpec::dest_host),
      field("destPort", &TunnelSpec::dest_port),
      field("connectionId", &TunnelSpec::connection_id),
  };
  static const RecordRules rules{.name = "TunnelSpec", .refuse_duplicates = true, .min_array = 7};
  return read_record<TunnelSpec>(v, rules, fields);
}

}  // namespace hv::jr
