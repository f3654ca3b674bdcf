// What a connection's terminal showed, as the recording shell saw its "ssh://data" events.
#pragma once

#include <string>
#include <vector>

#include "lib/encoding.h"
#include "support/recording_shell.h"

namespace hv::test {

// The bytes of every "ssh://data" event of `connection_id`, in order.
inline std::string terminal_output_in(const std::vector<RecordingShell::Event>& events,
                                      const std::string& connection_id) {
  std::string all;
  for (const auto& e : events) {
    if (e.name != "ssh://data" || e.payload.at("connectionId") != connection_id) continue;
    auto bytes = base64_decode(e.payload.at("data").get<std::string>());
    all.append(bytes->begin(), bytes->end());
  }
  return all;
}

}  // namespace hv::test
