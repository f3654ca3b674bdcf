/*
 * Reads the launch parameters from JSON, writes the launch answer back as JSON, and erases the
 * password once the parameters have been read.
 */
#include "rdp/rdp_params.h"

#include <array>

namespace hv {

void forget_password(RdpLaunchParams& params) {
  // The wipe must come before the string is cleared and shrunk, since shrinking may release the
  // buffer. Using the capacity also covers bytes beyond the current length.
  wipe(params.password.data(), params.password.capacity());
  params.password.clear();
  params.password.shrink_to_fit();
}

OrderedJson to_json(const RdpLaunchResult& r) {
  return OrderedJson{{"connectionId", r.connection_id}, {"client", r.client}, {"viaTunnel", r.via_tunnel}};
}

namespace jr {

Expected<RdpLaunchParams, std::string> Reader<RdpLaunchParams>::read(const Json& v) {
  using P = RdpLaunchParams;
  static const std::array<Field<P>, 11> fields{
      field("host", &P::host),
      field("port", &P::port),
      field("username", &P::username),
      field("password", &P::password),
      field("domain", &P::domain, true),
      field("width", &P::width),
      field("height", &P::height),
      field("acceptUnknownCertificate", &P::accept_unknown_certificate, true),
      field("playAudio", &P::play_audio, true),
      field("shareClipboard", &P::share_clipboard, true),
      field("title", &P::title, true),
  };
  // The minimum of 7 reaches height, the last field not flagged true in the table.
  static const RecordRules rules{
      .name = "RdpLaunchParams", .refuse_unknown = true, .refuse_duplicates = true, .min_array = 7};
  return read_record<P>(v, rules, fields);
}

}  // namespace jr
}  // namespace hv
