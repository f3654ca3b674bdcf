// SerialState: the open serial ports, by connectionId.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "lib/runtime.h"

namespace hv {

struct SerialConnection;

struct SerialState {
  Locked<std::unordered_map<std::string, std::shared_ptr<SerialConnection>>> ports;
};

}  // namespace hv
