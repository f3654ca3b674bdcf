// The assistant's file tools: reading a remote text file, replacing one in the encoding and
// line-end style it already has (after the user's approval when the share asks for it), and
// listing a remote folder, all over the connection's shared SFTP session through the file
// subsystem's own routines.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/runtime.h"
#include "mcp/tools.h"
#include "sftp/listing.h"

namespace hv::mcp {

// The three file tools, on arguments already read. A write that has begun runs to its end
// even when its call is cancelled.
Task<ToolOutcome> read_remote_file(FilePath args, std::shared_ptr<SshState> ssh);
Task<ToolOutcome> list_remote_directory(FilePath args, std::shared_ptr<SshState> ssh);
Task<ToolOutcome> write_remote_file(WriteFile args, std::shared_ptr<SshState> ssh, CallContext context);

// One line of a listing: permissions, size right-aligned in ten columns, "dir " or "file", name.
std::string listing_line(const RemoteEntry& entry);

// Each CR LF pair of `text` as a single LF, so that a CRLF file written with it gets exactly
// one CR LF per line.
std::string crlf_pairs_to_lf(std::string_view text);

// For tests: runs on the write's own task once a write has begun, before its first request.
void set_write_begun_hook(std::function<void()> hook);

}  // namespace hv::mcp
