// The application-level commands that belong to no connection: export and import of the
// web UI's session list, the install kind for the updater screen, and quitting.
#pragma once

#include <cstdint>
#include <string>

#include "lib/app_error.h"
#include "lib/dispatch.h"

namespace hv {

// An import larger than this is refused unread: a session export is a few kilobytes.
inline constexpr std::uint64_t kSessionImportLimit = 8ull * 1024 * 1024;

AppResult<void> sessions_export(const std::string& target_path, const std::string& contents);
AppResult<std::string> sessions_import(const std::string& source_path);

// The size in MiB with one decimal, rounded half to even on the exact value: 8,650,752
// bytes (8.25 MiB) gives "8.2".
std::string mib_one_decimal(std::uint64_t bytes);

// export/import, install kind, quit
void register_app_commands(CommandRegistry& reg);

}  // namespace hv
