// SerialState: the open serial ports, by connectionId. Only serial_open inserts and only
// serial_close removes; the reader thread never touches the map, so a connection whose
// thread has ended stays registered (its scrollback readable) until serial_close.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>

#include "lib/app_error.h"
#include "lib/runtime.h"
#include "serial/write_queue.h"
#include "ssh/terminal_output.h"

namespace hv {

struct SerialConnection {
  std::string port_name;  // as the web UI gave it; names the port in "{} is closed"
  std::shared_ptr<SerialWriteQueue> writes;
  SharedScrollback scrollback;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_future<void> released;  // ready once the reader thread has let go of the port
};

struct SerialState {
  Locked<std::unordered_map<std::string, std::shared_ptr<SerialConnection>>> ports;
};

constexpr std::string_view kNoSuchSerialConnection = "No such serial connection";

// Shares the lock only for the look-up.
Task<AppResult<std::shared_ptr<SerialConnection>>> lookup_serial_connection(SerialState& state,
                                                                           const std::string& connection_id);

}  // namespace hv
