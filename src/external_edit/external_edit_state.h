// ExternalEditState: files opened in a local program, by local path, with the flag that
// asks their watcher to stop.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

#include "lib/runtime.h"

namespace hv {

struct ExternalEditState {
  Locked<std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>>> watchers;
};

}  // namespace hv
