// One launch's remote-desktop client: the connection file it is given, starting the
// configured client program with it, and the watcher that waits for the client (or the
// launch's close signal) and reports the end with the event "rdp-exit".
//
// The client program is named by HALVARAN_RDP_CLIENT (a path, or a name searched in PATH),
// by default "xfreerdp", which takes a connection file as its one argument. Connection
// files are written in this user's private folder of the temporary folder and left there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lib/app_error.h"
#include "lib/app_handle.h"
#include "lib/child_process.h"
#include "lib/runtime.h"
#include "rdp/rdp_params.h"
#include "rdp/rdp_state.h"
#include "wg/forward.h"

namespace hv {

inline constexpr const char* kRdpClientVariable = "HALVARAN_RDP_CLIENT";
inline constexpr const char* kDefaultRdpClient = "xfreerdp";

// The configured client program.
std::string rdp_client_program();

// The connection file's text: the address (the local forward's port on 127.0.0.1 when
// `local_port` is given, else host and port), user, domain when not empty, size, fixed
// dynamic resolution, sound and clipboard; one line feed after each line. Carriage returns
// and line feeds are taken out of host, user and domain. No password, ever.
std::string rdp_file_text(const RdpLaunchParams& params, std::optional<std::uint16_t> local_port);

// Writes the connection file "halvaran-{uuid}.rdp" in the private folder below `temp_dir`
// (a new file of mode 0600, never through a link) and starts `client` with its absolute
// path as the only argument. Blocking steps run on the blocking pool.
Task<AppResult<ChildProcess>> write_rdp_file(std::filesystem::path temp_dir, std::string client,
                                             const RdpLaunchParams& params,
                                             std::optional<std::uint16_t> local_port);

// "exit code: 1"; with bit 31 set the code is written in hexadecimal ("exit code: 0xc0000005").
std::string exit_code_text(std::uint32_t code);
// How the client ended, as the event tells it.
std::string rdp_exit_message(const Expected<ChildExit, int>& ended);

// Waits for the client's end or the close signal (whichever comes first), kills the
// client's process group in the second case, and emits "rdp-exit" once.
Task<void> watch_rdp_client(std::shared_ptr<AppHandle> app, std::string connection_id, ChildProcess client,
                            std::shared_ptr<RdpWakeSlot> wake, std::optional<TunnelForward> forward = std::nullopt);

}  // namespace hv
