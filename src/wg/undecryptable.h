// Counting the datagrams the WireGuard protocol state could not decapsulate: a detail line
// for each of the first eight, saying whether it named a session of ours, and a summary at
// the netstack's tick whenever new ones arrived. One record per netstack task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "wg/errors.h"

namespace hv {

inline constexpr std::uint32_t kUndecryptableDetailLines = 8;

struct UndecryptableStats {
  explicit UndecryptableStats(std::uint32_t tunnel_index_) : tunnel_index(tunnel_index_) {}

  std::map<std::string, std::uint32_t> by_reason;  // never reset while the task runs
  std::uint32_t tunnel_index;                      // the upper 24 bits of our session indexes
  std::uint32_t since_summary = 0;
  std::uint32_t total = 0;
  std::uint32_t detail_lines = 0;  // at most kUndecryptableDetailLines
  // Where the lines go (each without its line feed); standard error when empty.
  std::function<void(const std::string&)> write;
};

void note_undecryptable_datagram(UndecryptableStats& stats, wg::WgError kind, std::span<const std::uint8_t> datagram);
void report_undecryptable_datagrams(UndecryptableStats& stats);

}  // namespace hv
