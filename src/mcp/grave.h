// Whether a command line the assistant wants to run is grave: one that can destroy data,
// disks, users or the running system. A fixed set of text rules over the line as the remote
// shell receives it; no shell grammar, no look at the remote machine. Pure functions, safe
// on any thread, for any bytes, in time and memory linear in the line. The rules catch the
// usual spellings of an accident; they do not stand against an assistant that means harm
// (command substitution, find -exec, awk's system() and ${IFS} tricks pass them).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::mcp {

bool is_grave_command(std::string_view command_line);

// The text cut at "&&", "||", ";", "|", "&" and the line feed, in that order; pieces are
// not trimmed and empty ones stay. Views into `text`. The classifier itself walks the
// segments one at a time and never builds this list: its memory stays one copy of the line.
std::vector<std::string_view> split_command_segments(std::string_view text);

// The first word that is not an option, an assignment, empty once cleaned or a wrapper
// such as sudo, in its cleaned form (punctuation trimmed, last path component).
std::optional<std::string> command_word(std::string_view segment);

// The cleaned form of the first word after `name` that does not begin with "-".
std::optional<std::string> first_argument_after(std::string_view segment, std::string_view name);

// Whether a segment calls init/telinit 0 or 6, or names a grave word such as reboot
// outside a read-only command.
bool has_dangerous_command(const std::vector<std::string_view>& segments);

}  // namespace hv::mcp

namespace hv {
using mcp::is_grave_command;
}  // namespace hv
