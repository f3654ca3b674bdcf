#include "sync_config/setup_code.h"

#include <array>

#include "lib/encoding.h"
#include "lib/json_secure.h"

namespace hv {

namespace {

// `v` and `secret` beside the nine settings, which the settings reader takes from the same
// object (it skips these two as unknown keys).
struct CodeFrame {
  std::uint8_t v = 0;
  SecureString secret;
};

const std::array<jr::Field<CodeFrame>, 2> kFrameFields{{
    jr::field("v", &CodeFrame::v),
    jr::field("secret", &CodeFrame::secret),
}};
constexpr jr::RecordRules kFrameRules{"SetupCode", false, true, false};

// Wipes every string of a parsed value before it is released: the secret sits in one.
void wipe_strings(Json& j) {
  if (j.is_string()) {
    wipe(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (auto& e : j) wipe_strings(e);
  }
}

struct WipeJsonOnExit {
  Json& j;
  ~WipeJsonOnExit() { wipe_strings(j); }
};

AppError invalid_code() { return AppError::other("Invalid setup code."); }
AppError unreadable_code() { return AppError::other("Setup code could not be read."); }

}  // namespace

AppResult<std::string> sync_setup_code_create(const SyncConnection& config, std::string_view secret) {
  OrderedJson record = OrderedJson::object();
  record["v"] = kSetupCodeVersion;
  OrderedJson settings = to_json(config);
  for (auto& [key, value] : settings.items()) record[key] = value;
  record["secret"] = "";
  record["secret"].get_ref<std::string&>().assign(secret);  // no temporary copy of the secret
  auto text = dump_secure(record);
  wipe(record["secret"].get_ref<std::string&>());
  if (!text) return unexpected(std::move(text).error());
  return base64_encode(as_bytes(std::string_view(*text)), B64::UrlUnpadded);
}

AppResult<SetupCodeContent> sync_setup_code_parse(std::string_view code) {
  std::string_view trimmed = trim_unicode(code);
  if (trimmed.size() > kSetupCodeMaxChars) return unexpected(invalid_code());
  auto bytes = base64_decode_secure(trimmed, B64::UrlUnpadded);
  if (!bytes) return unexpected(invalid_code());

  auto doc = jr::parse(as_chars(*bytes), true);
  if (!doc) return unexpected(unreadable_code());
  WipeJsonOnExit guard{*doc};
  if (!doc->is_object()) return unexpected(unreadable_code());
  auto connection = read_sync_connection(*doc);
  if (!connection) return unexpected(unreadable_code());
  auto frame = jr::read_record(*doc, kFrameRules, kFrameFields);
  if (!frame) return unexpected(unreadable_code());
  if (frame->v != kSetupCodeVersion) return unexpected(AppError::other("Unknown setup code version."));
  return SetupCodeContent{std::move(*connection), std::move(frame->secret)};
}

}  // namespace hv
