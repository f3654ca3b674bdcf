// SshState: the registry of live SSH connections, by connectionId.
// Only ssh_connect inserts and only ssh_disconnect removes.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "lib/runtime.h"

namespace hv {

struct SshConnection;

struct SshState {
  Locked<std::unordered_map<std::string, std::shared_ptr<SshConnection>>> connections;
};

}  // namespace hv
