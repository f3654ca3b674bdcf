// The terminal output contract shared by SSH and serial terminals: the per-connection
// Scrollback (the last 524,288 bytes of raw output and the sequence number of the last
// chunk), the "ssh://data" and "ssh://closed" events, the TerminalBacklog with which a
// view catches up, and the writers that append output. A chunk's seq is raised and its
// bytes appended under the Scrollback's lock, and a snapshot copies the buffer and reads
// seq under the same lock, so a view that shows a backlog and then only the events with a
// larger seq shows every retained byte exactly once.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app_handle.h"
#include "lib/runtime.h"

namespace hv {

struct SshConnection;

struct Scrollback {
  static constexpr std::size_t kCapacity = 524'288;
  static constexpr std::size_t kLineScan = 8'192;

  std::deque<std::uint8_t> buffer;
  std::uint64_t seq = 0;  // the seq of the last chunk appended; 0 before the first

  // Raises seq, appends the chunk and drops the oldest bytes beyond the capacity; returns
  // the chunk's seq.
  std::uint64_t append(std::span<const std::uint8_t> chunk);
};

using SharedScrollback = std::shared_ptr<Locked<Scrollback>>;
inline SharedScrollback make_scrollback() { return std::make_shared<Locked<Scrollback>>(); }

// The retained bytes for a view that catches up (a full buffer loses its partial first
// line when a line feed lies within its first 8,192 bytes) and the current seq. The
// caller holds the Scrollback's lock.
std::pair<std::vector<std::uint8_t>, std::uint64_t> snapshot_scrollback(const Scrollback& sb);

struct TerminalBacklog {
  std::string data;  // standard Base64 of the snapshot
  std::uint64_t last_seq = 0;
};
OrderedJson to_json(const TerminalBacklog& b);
// Locks, snapshots, releases, then encodes.
Task<TerminalBacklog> terminal_backlog(const SharedScrollback& sb);

constexpr std::string_view kTerminalDataEvent = "ssh://data";
constexpr std::string_view kTerminalClosedEvent = "ssh://closed";
OrderedJson terminal_data_payload(const std::string& connection_id, const std::string& data_b64, std::uint64_t seq);
OrderedJson terminal_closed_payload(const std::string& connection_id, const std::string& reason);

// Appends one chunk (already written to the session log and encoded by the caller) and
// emits it as "ssh://data". Cannot fail; an event the shell cannot deliver is dropped.
Task<void> push_terminal_output(AppHandle& app, const std::string& connection_id, const std::string& data_b64,
                                std::span<const std::uint8_t> chunk, const SharedScrollback& scrollback);

// Shows "\r\n{text}\r\n" in the connection's terminal as if it were output: session log,
// scrollback and one "ssh://data" event. The remote side never sees it.
Task<void> echo_to_terminal(AppHandle& app, const SshConnection& connection, const std::string& connection_id,
                            std::string_view text);

// Emits "ssh://closed"; a failure to emit is ignored.
void emit_terminal_closed(AppHandle& app, const std::string& connection_id, const std::string& reason);

}  // namespace hv
