// What the bridge writes into a user's terminal to show what the assistant did. The text
// comes from the assistant, so it must not be able to act on the terminal emulator: no
// escape sequence, no overprinting, no answer typed back into the shell.
#pragma once

#include <string>
#include <string_view>

namespace hv::mcp {

// The text made inert for a terminal: invalid UTF-8 becomes U+FFFD first; a line feed
// becomes CR LF; every other C0 control but the tab, and DEL, is shown in caret notation
// (ESC as ^[, CR as ^M, DEL as ^?); each C1 control (U+0080 to U+009F) becomes U+FFFD.
std::string neutralise_for_terminal(std::string_view text);

// The same for a text that names one thing, such as a path, where a line break is only a
// byte of the name: the line feed is shown as ^J too, so that one action stays one line in
// the terminal and the session log.
std::string neutralise_name_for_terminal(std::string_view text);

}  // namespace hv::mcp

namespace hv {
using mcp::neutralise_for_terminal;
using mcp::neutralise_name_for_terminal;
}  // namespace hv
