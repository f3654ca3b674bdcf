// Feeds two outputs of any shape, as a hostile server could send them for the statistics
// script, through one baseline. Checks that the CPU share stays within 0 to 100, that every
// float is finite, and that the record always serialises (the host and user names are
// whatever the server printed).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/encoding.h"
#include "stats/host_stats.h"

namespace {

void check(const hv::HostStats& s) {
  if (!(s.cpu_percent >= 0 && s.cpu_percent <= 100)) std::abort();
  for (double v : {s.net_rx_rate, s.net_tx_rate, s.load_avg[0], s.load_avg[1], s.load_avg[2]})
    if (!std::isfinite(v)) std::abort();
  if (s.net_rx_rate < 0 || s.net_tx_rate < 0) std::abort();
  try {
    (void)hv::to_json(s).dump();
  } catch (...) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte is the time between the samples in tenths of a second (0: none); the
  // rest is cut at its first NUL into the two outputs, decoded as exec output is.
  auto gap = std::chrono::milliseconds(100 * data[0]);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto cut = rest.find('\0');
  std::string first = hv::utf8_lossy(rest.substr(0, cut));
  std::string second = cut == std::string_view::npos ? first : hv::utf8_lossy(rest.substr(cut + 1));

  hv::StatsBaseline baseline;
  auto t0 = hv::StatsClock::time_point{} + std::chrono::hours(1);
  check(hv::parse_host_stats(first, baseline, t0, "c", {"host", "user"}));
  check(hv::parse_host_stats(second, baseline, t0 + gap, "c", {"host", "user"}));
  return 0;
}
