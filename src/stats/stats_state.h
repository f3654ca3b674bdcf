// StatsState: the running host-statistics samplers, by connectionId.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "lib/runtime.h"

namespace hv {

struct StatsSampler;

struct StatsState {
  Locked<std::unordered_map<std::string, std::shared_ptr<StatsSampler>>> samplers;
};

}  // namespace hv
