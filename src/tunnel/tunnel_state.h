// TunnelState: the running port tunnels by tunnel id: local and dynamic ones, remote ones.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "lib/runtime.h"

namespace hv {

struct LocalTunnel;
struct RemoteTunnel;

struct TunnelState {
  Locked<std::unordered_map<std::string, std::shared_ptr<LocalTunnel>>> local;
  Locked<std::unordered_map<std::string, std::shared_ptr<RemoteTunnel>>> remote;
};

}  // namespace hv
