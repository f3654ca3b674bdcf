// External editing: a remote file opened in a local program. `sftp_open_external` downloads
// the file into the edit folder, hands the copy to the shell's opener and starts a watcher;
// the watcher polls the copy's modification time and, each time the copy was saved and
// then left alone for one poll, writes it back over exactly the remote file it came from
// (through the safe replacement: temporary sibling, rename, owner and mode kept).
// `sftp_stop_external` asks the watcher to stop; it then deletes the copy. Every step is an
// "sftp://external-edit" event.
//
// The copy lives at edit folder / connection / hash of the remote parent / local name, so
// the same path on two servers never shares one copy.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app_handle.h"
#include "lib/json.h"

namespace hv {

class CommandRegistry;

struct ExternalEditEvent {
  std::string local_path;
  std::string remote_path;
  std::string name;
  std::string status;  // "opened", "uploaded", "stopped" or "error"
  std::optional<std::string> message;  // the error's display text with "error"
};

OrderedJson to_json(const ExternalEditEvent& e);

// Sends "sftp://external-edit"; a failure to send is ignored.
void emit_external_edit(AppHandle& app, const std::string& local_path, const std::string& remote_path,
                        const std::string& name, std::string_view status,
                        std::optional<std::string> message = std::nullopt);

// Extensions of files the desktop would run rather than open; such a file is opened only
// in a program the user names.
inline constexpr std::array<std::string_view, 30> kRunnableExtensions{
    "exe", "com", "scr", "pif", "bat", "cmd", "msi", "msp",  "cpl", "lnk",     "hta", "js",  "jse", "vbs", "vbe",
    "wsf", "wsh", "ps1", "psm1", "reg", "jar", "app", "desktop", "sh", "bash", "zsh", "run", "bin", "command", "appimage"};

// Whether a file of this name has one of those extensions (the text after its last ".",
// in lower case; a name without a dot, or whose only dot is its first character, has none).
bool is_runnable_file_name(std::string_view name);

// The local copy of `remote_path` of a connection below the edit folder.
std::filesystem::path external_copy_path(const std::filesystem::path& edit_folder, std::string_view connection_id,
                                         std::string_view remote_path);

// How often a watcher looks at its copy.
inline constexpr std::chrono::milliseconds kExternalEditPoll{700};

// Binds `sftp_open_external` and `sftp_stop_external`.
void register_external_edit_commands(CommandRegistry& reg);

}  // namespace hv
