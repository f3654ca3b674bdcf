// How big a benchmark run is. By default each program measures at full size; HV_BENCH_SMALL=1
// (the suite's smoke run of every benchmark) moves a few MiB, once, so that a benchmark that
// no longer runs fails the suite without anything being timed. HV_BENCH_REPS overrides the
// number of rounds at full size, HV_BENCH_MIB the bytes (for profiling a shorter run).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace hv::bench {

inline bool small_mode() {
  const char* v = std::getenv("HV_BENCH_SMALL");
  return v && std::string_view(v) != "" && std::string_view(v) != "0";
}

// `full` bytes, or a few MiB in the small mode.
inline std::uint64_t bench_bytes(std::uint64_t full) {
  if (small_mode()) return std::min<std::uint64_t>(full, 4ull << 20);
  if (const char* m = std::getenv("HV_BENCH_MIB"); m && std::atoll(m) > 0) return std::uint64_t(std::atoll(m)) << 20;
  return full;
}

// `full` items (files, commands), or `small` of them in the small mode.
inline int bench_count(int full, int small) { return small_mode() ? std::min(full, small) : full; }

// Rounds: one in the small mode, else HV_BENCH_REPS when it is at least `least`, else `full`.
inline int bench_reps(int full, int least = 1) {
  if (small_mode()) return 1;
  if (const char* r = std::getenv("HV_BENCH_REPS"); r && std::atoi(r) >= least) return std::atoi(r);
  return full;
}

// Rounds of a loopback stream figure. There the server's CPU is the limit, and on this
// kind of machine one connection differs from the next by up to a third (570-840 MB/s
// through a tunnel) for any client, with the server making the same system calls at every
// speed: the best of 3 often compared a side that drew no fast connection with one that
// drew three (0.79 one run, 1.06 for ten rounds of the same code at once after). Eight
// rounds a side make that rarer; each costs a few seconds.
inline constexpr int kLoopbackReps = 8;

inline double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The median of the rounds' figures: a busy machine's outliers move it least.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace hv::bench
