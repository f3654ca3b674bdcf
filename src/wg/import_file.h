// Reading a ".conf" file from a local path into a WgConfig, for wg_import_file. Only a
// regular file is opened, and never more than the size limit (plus one byte) is read,
// whatever size the file reports or grows to.
#pragma once

#include <cstdint>
#include <string>

#include "lib/app_error.h"
#include "lib/runtime.h"
#include "wg/config.h"

namespace hv {

inline constexpr std::uint64_t kWgConfFileLimit = 65536;

// Both file steps run on the blocking pool; a step that ends without a result fails with
// "Cannot read {path}: background task failed".
Task<AppResult<WgConfig>> import_wg_file(std::string path);

}  // namespace hv
