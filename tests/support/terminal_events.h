// What a connection's terminal showed, as the recording shell saw its "ssh://data" events.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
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

// Waits until the "ssh://data" output of `connection_id`, in order, holds `needle`. Each look
// decodes only the events that came since the last one: a large paste's output arrives in
// hundreds of events, and decoding all of them at every new event (under the shell's lock,
// which the emitting thread then waits for) made a wait quadratic in the output.
inline bool wait_terminal_output(const RecordingShell& shell, const std::string& connection_id,
                                 std::string_view needle, std::chrono::milliseconds limit) {
  std::size_t seen = 0;
  std::string all;
  return shell.wait_events(
      [&](const std::vector<RecordingShell::Event>& events) {
        const std::size_t before = all.size();
        for (; seen < events.size(); ++seen) {
          const auto& e = events[seen];
          if (e.name != "ssh://data" || e.payload.at("connectionId") != connection_id) continue;
          auto bytes = base64_decode(e.payload.at("data").get<std::string>());
          if (bytes) all.append(bytes->begin(), bytes->end());
        }
        // A match that ends in the new bytes may begin up to needle.size() - 1 bytes before them.
        const std::size_t from = before >= needle.size() ? before - needle.size() + 1 : 0;
        return all.find(needle, from) != std::string::npos;
      },
      limit);
}

}  // namespace hv::test
