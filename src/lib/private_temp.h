// The user's private folder inside the shared temporary folder. Files this program puts
// in the temporary folder under names anyone can predict (staged drag-outs, externally
// edited copies, remote-desktop connection files) live below it, so that another local
// user can neither create them first, nor put links in their place, nor read or swap them.
#pragma once

#include <filesystem>

#include "lib/app_error.h"

namespace hv {

// "halvaran-{uid}" in `temp_dir`; computed only, nothing is touched.
std::filesystem::path private_temp_path(const std::filesystem::path& temp_dir);

// The folder, created with mode 0700 when missing. An existing one is used only when lstat
// shows a real folder (not a link) owned by this user with no access for group or others;
// anything else is refused with a sentence naming it, and nothing is changed there.
AppResult<std::filesystem::path> private_temp_dir(const std::filesystem::path& temp_dir);

}  // namespace hv
