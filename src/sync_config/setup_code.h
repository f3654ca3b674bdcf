// Setup codes: the sync settings and a secret text chosen by the web UI, carried to another
// device as the URL-safe Base64 (no padding) of one compact JSON object with the keys `v`,
// the nine settings and `secret`. A code is text someone else hands the user, so reading one
// is bounded in size, nesting and repeated keys.
#pragma once

#include <string>
#include <string_view>

#include "lib/app_error.h"
#include "lib/secure_buffer.h"
#include "sync_config/sync_records.h"

namespace hv {

inline constexpr std::uint8_t kSetupCodeVersion = 1;
// Longest trimmed code read; a real one is a few hundred characters.
inline constexpr std::size_t kSetupCodeMaxChars = 65536;

struct SetupCodeContent {
  SyncConnection connection;
  SecureString secret;
};

AppResult<std::string> sync_setup_code_create(const SyncConnection& config, std::string_view secret);
// Fails with "Invalid setup code.", "Setup code could not be read." or
// "Unknown setup code version." (Other).
AppResult<SetupCodeContent> sync_setup_code_parse(std::string_view code);

}  // namespace hv
