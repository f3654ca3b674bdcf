// The file browser's commands on remote entries: resolve, create, rename, change mode,
// delete and delete preview. Registered with the rest of the sftp module's commands.
#pragma once

namespace hv {

class CommandRegistry;

void register_remote_file_commands(CommandRegistry& reg);

}  // namespace hv
