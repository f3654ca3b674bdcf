// StatsState: the running host-statistics samplers, by connectionId.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "lib/runtime.h"

namespace hv {

class StatsSampler;

struct StatsState {
  // One connection's sampler and the number of the latest start or stop for it. A start
  // takes a number when it begins and installs its sampler only if no later call took one
  // meanwhile: the last call wins even though the connection look-up in between is made
  // without the lock.
  struct Slot {
    std::shared_ptr<StatsSampler> sampler;
    std::uint64_t latest_call = 0;
    unsigned starts_in_flight = 0;
  };
  Locked<std::unordered_map<std::string, Slot>> samplers;

  StatsState() = default;
  StatsState(const StatsState&) = delete;
  StatsState& operator=(const StatsState&) = delete;
  // Stops every sampler: none outlives the application that started it.
  ~StatsState();
};

}  // namespace hv
