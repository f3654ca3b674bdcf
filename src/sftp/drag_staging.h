// Staging remote entries for a drag out of the window (`sftp_stage_for_drag`): a drag can
// only carry local files, so the dragged files and folders are first downloaded into this
// process's drag folder, as one transfer with progress events and cancellation, and the
// answer names one local path per dragged entry.
//
// A staged entry lives at drag folder / connection / hash of its remote parent / local
// name, so equal names from different folders or servers never meet. A staged copy takes
// the server's modification time and is fetched again unless its length and time both
// still match. Only regular files are ever opened on the server.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "lib/app_error.h"
#include "lib/json_reader.h"
#include "lib/runtime.h"
#include "sftp/client.h"
#include "sftp/progress.h"

namespace hv {

class CommandRegistry;

// One dragged entry as the web UI sends it; `is_dir` decides only when the server cannot
// say what the entry is.
struct StageItem {
  std::string remote_path;
  bool is_dir = false;
};

namespace jr {
template <>
struct Reader<StageItem> {
  static Expected<StageItem, std::string> read(const Json& v);
};
}  // namespace jr

// The staged path of a remote path below `base` (the drag folder joined with the
// connection folder): the hash of the text before the last "/", then the safe local name
// of the text after it.
std::filesystem::path staged_path(const std::filesystem::path& base, std::string_view remote_path);

// Stages the items below `base` and answers their local paths in the order of `items`.
Task<AppResult<std::vector<std::string>>> stage_for_drag(SftpSession& session, std::string transfer_id,
                                                         ProgressCallback callback, std::filesystem::path base,
                                                         std::vector<StageItem> items);

// Binds `sftp_stage_for_drag`.
void register_drag_staging_commands(CommandRegistry& reg);

}  // namespace hv
