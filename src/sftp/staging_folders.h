// The per-process temporary folders of the SFTP side: "halvaran-drag-{pid}" for files
// staged to be dragged out of a window and "halvaran-edit-{pid}" for files opened in a
// local program.
#pragma once

#include <filesystem>

namespace hv {

std::filesystem::path drag_folder(const std::filesystem::path& temp_dir);
std::filesystem::path edit_folder(const std::filesystem::path& temp_dir);

// Empties and re-creates this process's drag folder, then removes other processes' drag
// folders whose modification time is more than 86,400 seconds old. Errors are ignored.
void reset_drag_folders(const std::filesystem::path& temp_dir);
// Empties and re-creates this process's edit folder. Errors are ignored.
void reset_edit_folder(const std::filesystem::path& temp_dir);

}  // namespace hv
