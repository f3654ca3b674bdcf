// Session logs: copies of a connection's terminal output in local files.
// `append_session_log` writes one chunk to the open log of `connection_id` and does nothing
// when none is open; `close_session_log` writes the unfinished line and the footer, closes
// the file and forgets the log. Neither fails. Both may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace hv {

void append_session_log(const std::string& connection_id, std::span<const std::uint8_t> chunk);
void close_session_log(const std::string& connection_id);

}  // namespace hv
