/*
 * Both entry points work on one caller-owned record: a failed datagram is counted as it comes, and
 * the summary later reads the counts and clears only the since-summary one. Lines leave through
 * the record's writer or standard error.
 */
#include "wg/undecryptable.h"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

namespace hv {

namespace {

void emit(UndecryptableStats& stats, const std::string& line) {
  if (stats.write) {
    stats.write(line);
    return;
  }
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

void note_undecryptable_datagram(UndecryptableStats& stats, wg::WgError kind, std::span<const std::uint8_t> datagram) {
  ++stats.since_summary;
  ++stats.total;
  const std::string name(wg::error_name(kind));
  ++stats.by_reason[name];
  // The counters have already moved, so from the ninth datagram on only the detail line is skipped
  // and the summary stays exact.
  if (stats.detail_lines >= kUndecryptableDetailLines) return;
  ++stats.detail_lines;

  const unsigned type = datagram.empty() ? 0u : datagram[0];
  // Bytes 4 to 7, little-endian: the receiver's index in the messages that carry one.
  std::optional<std::uint32_t> session;
  if (datagram.size() >= 8)
    session = std::uint32_t(datagram[4]) | std::uint32_t(datagram[5]) << 8 | std::uint32_t(datagram[6]) << 16 |
              std::uint32_t(datagram[7]) << 24;
  std::string verdict;
  // The low byte is left out of the comparison: with tunnel_index 5, session 1283 (5 * 256 + 3)
  // shifts down to 5 and is ours, while 1536 gives 6 and is not.
  if (!session) verdict = "unreadable";
  else if ((*session >> 8) == stats.tunnel_index) verdict = "ours";
  else verdict = fmt::format("NOT ours (we issue {}xx, this says {}xx)", stats.tunnel_index, *session >> 8);
  emit(stats, fmt::format("wg: undecryptable datagram: {}, type {}, {} bytes, addressed to session {} — {}", name, type,
                          datagram.size(), session ? std::to_string(*session) : std::string("none"), verdict));
}

void report_undecryptable_datagrams(UndecryptableStats& stats) {
  if (stats.since_summary == 0) return;
  std::string reasons;
  for (const auto& [name, count] : stats.by_reason) {
    if (!reasons.empty()) reasons += ", ";
    reasons += fmt::format("{} x{}", name, count);
  }
  // The reasons belong to the total: after 3 datagrams and then 2 more, the second line says 2
  // dropped, 5 in total, and its reasons add up to 5.
  emit(stats, fmt::format("wg: {} datagram(s) dropped as undecryptable ({} in total: {})", stats.since_summary,
                          stats.total, reasons));
  stats.since_summary = 0;
}

}  // namespace hv
