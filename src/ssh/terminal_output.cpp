// The terminal output contract: scrollback appending, trimming and snapshots, and the
// terminal events (see terminal_output.h).
#include "ssh/terminal_output.h"

#include <algorithm>

#include "lib/encoding.h"
#include "logging/session_log.h"
#include "ssh/ssh_state.h"

namespace hv {

std::uint64_t Scrollback::append(std::span<const std::uint8_t> chunk) {
  // Raised for every call, so the first chunk gets 1 and 0 can mean that nothing has been appended
  // yet.
  ++seq;
  // Only the last kCapacity bytes of an oversized chunk can survive the trim.
  if (chunk.size() >= kCapacity) {
    buffer.assign(chunk.end() - static_cast<std::ptrdiff_t>(kCapacity), chunk.end());
    return seq;
  }
  buffer.insert(buffer.end(), chunk.begin(), chunk.end());
  // Drops just the excess from the front: 524,000 bytes held plus 1,000 new make 525,000, so the
  // oldest 712 go.
  if (buffer.size() > kCapacity) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(buffer.size() - kCapacity));
  return seq;
}

std::pair<std::vector<std::uint8_t>, std::uint64_t> snapshot_scrollback(const Scrollback& sb) {
  std::vector<std::uint8_t> block(sb.buffer.begin(), sb.buffer.end());
  // Trimming leaves exactly kCapacity bytes, so a shorter buffer has lost nothing and its first
  // line is whole.
  if (block.size() >= Scrollback::kCapacity) {
    auto scan_end = block.begin() + static_cast<std::ptrdiff_t>(std::min(Scrollback::kLineScan, block.size()));
    auto lf = std::find(block.begin(), scan_end, std::uint8_t{0x0A});
    // The line feed goes too: found at index 99, it takes 100 bytes with it. With none in the
    // scanned range the block stays as it is, so one very long line is not lost.
    if (lf != scan_end) block.erase(block.begin(), lf + 1);
  }
  return {std::move(block), sb.seq};
}

OrderedJson to_json(const TerminalBacklog& b) { return OrderedJson{{"data", b.data}, {"lastSeq", b.last_seq}}; }

Task<TerminalBacklog> terminal_backlog(const SharedScrollback& sb) {
  std::pair<std::vector<std::uint8_t>, std::uint64_t> snap;
  {
    // Only the copy is made under the lock; the slower Base64 encoding runs after it is released,
    // so appends are not held up by it.
    auto locked = co_await sb->lock();
    snap = snapshot_scrollback(*locked);
  }
  co_return TerminalBacklog{base64_encode(snap.first), snap.second};
}

OrderedJson terminal_data_payload(const std::string& connection_id, const std::string& data_b64, std::uint64_t seq) {
  return OrderedJson{{"connectionId", connection_id}, {"data", data_b64}, {"seq", seq}};
}

OrderedJson terminal_closed_payload(const std::string& connection_id, const std::string& reason) {
  return OrderedJson{{"connectionId", connection_id}, {"reason", reason}};
}

// `data_b64` and `chunk` must hold the same bytes: live views get the first, while later backlogs
// are built from the second.
Task<void> push_terminal_output(AppHandle& app, const std::string& connection_id, const std::string& data_b64,
                                std::span<const std::uint8_t> chunk, const SharedScrollback& scrollback) {
  std::uint64_t seq = 0;
  {
    auto locked = co_await scrollback->lock();
    seq = locked->append(chunk);
  }
  (void)app.emit(kTerminalDataEvent, terminal_data_payload(connection_id, data_b64, seq));
}

Task<void> echo_to_terminal(AppHandle& app, const SshConnection& connection, const std::string& connection_id,
                            std::string_view text) {
  std::vector<std::uint8_t> bytes;
  // The 4 extra bytes are the two CR LF pairs around the text.
  bytes.reserve(text.size() + 4);
  bytes.push_back('\r');
  bytes.push_back('\n');
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.push_back('\r');
  bytes.push_back('\n');
  append_session_log(connection_id, bytes);
  std::uint64_t seq = 0;
  {
    // Takes its seq from the same counter as shell output, so a view can order the echo among the
    // other chunks and skip it when its backlog already holds it.
    auto locked = co_await connection.scrollback->lock();
    seq = locked->append(bytes);
  }
  (void)app.emit(kTerminalDataEvent, terminal_data_payload(connection_id, base64_encode(bytes), seq));
}

void emit_terminal_closed(AppHandle& app, const std::string& connection_id, const std::string& reason) {
  (void)app.emit(kTerminalClosedEvent, terminal_closed_payload(connection_id, reason));
}

}  // namespace hv
