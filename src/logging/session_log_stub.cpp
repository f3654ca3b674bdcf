// PLACEHOLDER until the session-log registry lands: no log is ever open, so appending and
// closing do nothing. The logging module's real implementation replaces this file.
#include "logging/session_log.h"

namespace hv {

void append_session_log(const std::string&, std::span<const std::uint8_t>) {}
void close_session_log(const std::string&) {}

}  // namespace hv
