// The per-process temporary folders of the SFTP side: "halvaran-drag-{pid}" for files
// staged to be dragged out of a window and "halvaran-edit-{pid}" for files opened in a
// local program. Both live in the user's private temporary folder (lib/private_temp.h),
// never directly in the shared one.
#pragma once

#include <chrono>
#include <filesystem>

namespace hv {

// The folders' paths; computed only, nothing on disk is touched.
std::filesystem::path drag_folder(const std::filesystem::path& temp_dir);
std::filesystem::path edit_folder(const std::filesystem::path& temp_dir);

// Empties and re-creates this process's drag folder, then removes other processes' drag
// folders (real folders only) whose modification time is more than 86,400 seconds old.
// Errors are ignored; when the private folder cannot be used nothing is done.
void reset_drag_folders(const std::filesystem::path& temp_dir);
// The same, ages taken at `now`.
void reset_drag_folders(const std::filesystem::path& temp_dir, std::chrono::system_clock::time_point now);
// Empties and re-creates this process's edit folder. Errors are ignored, as above.
void reset_edit_folder(const std::filesystem::path& temp_dir);

}  // namespace hv
