// ExternalEditState: the local copies opened in another program, by path, each with the
// flag that asks its watcher to stop. Its lock is held only for a look-up or a change of
// the map (and while a stopping watcher deletes its copy), never across a transfer or a wait.
#pragma once

#include <string>
#include <unordered_map>

#include "lib/runtime.h"

namespace hv {

struct ExternalEditState {
  Locked<std::unordered_map<std::string, bool>> stop_requested;
};

}  // namespace hv
