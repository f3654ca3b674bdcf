// Host statistics: the shell script run on the remote host, the record one sample gives and
// the parser that turns the script's output into it. The parser is a pure function of the
// output, the sampler's baseline and a clock reading, so every case is testable without a
// server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.h"

namespace hv {

// Sent as the exec command line, byte for byte. Its output holds seven sections, each
// after a line "---": CPU, memory, network, uptime, disk, load, names.
constexpr std::string_view kStatsScript =
    "\n"
    "cat /proc/stat 2>/dev/null | head -1\n"
    "echo '---'\n"
    "cat /proc/meminfo 2>/dev/null | head -3\n"
    "echo '---'\n"
    "cat /proc/net/dev 2>/dev/null | tail -n +3\n"
    "echo '---'\n"
    "cat /proc/uptime 2>/dev/null\n"
    "echo '---'\n"
    "df -Pk / 2>/dev/null | tail -1\n"
    "echo '---'\n"
    "cat /proc/loadavg 2>/dev/null\n"
    "echo '---'\n"
    "hostname 2>/dev/null; id -un 2>/dev/null\n";

using StatsClock = std::chrono::steady_clock;

// What one sampler remembers between two samples; a fresh one gives zero rates.
struct StatsBaseline {
  std::uint64_t cpu_total = 0;
  std::uint64_t cpu_idle = 0;  // idle plus I/O wait
  std::uint64_t rx_bytes = 0;  // every interface but "lo"
  std::uint64_t tx_bytes = 0;
  std::optional<StatsClock::time_point> sampled_at;
};

// One sample: the payload of "stats://update" and the answer of `stats_sample`.
struct HostStats {
  std::string connection_id;
  double cpu_percent = 0;
  std::uint64_t mem_used_kb = 0;
  std::uint64_t mem_total_kb = 0;
  double net_rx_rate = 0;
  double net_tx_rate = 0;
  std::uint64_t uptime_secs = 0;
  std::uint64_t disk_used_kb = 0;
  std::uint64_t disk_total_kb = 0;
  double load_avg[3] = {0, 0, 0};
  std::string hostname;
  std::string username;
};

OrderedJson to_json(const HostStats& s);

// The names a sample falls back to when the host prints none: the connection's own.
struct StatsFallbackNames {
  std::string_view host;
  std::string_view user;
};

// Reads the script's output as it arrived at `now`, against `baseline` (updated in place).
HostStats parse_host_stats(std::string_view output, StatsBaseline& baseline, StatsClock::time_point now,
                           std::string_view connection_id, StatsFallbackNames fallback);

// The number readers of the parser, exposed for its tests. An unsigned decimal is an
// optional "+" and ASCII digits that fit in 64 bits; a float is the plain decimal form with
// optional sign, fraction and exponent (no hex, "inf" or "nan"; a value too large for a
// double reads as an infinity, one too small as zero).
std::optional<std::uint64_t> read_stats_unsigned(std::string_view token);
std::optional<double> read_stats_float(std::string_view token);

}  // namespace hv
