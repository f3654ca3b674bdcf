// RdpState: the running remote-desktop clients, each with the close signal of its watcher.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "lib/runtime.h"

namespace hv {

struct RdpState {
  // connectionId -> asks the watcher to end the client.
  Locked<std::unordered_map<std::string, std::function<void()>>> running;
};

}  // namespace hv
