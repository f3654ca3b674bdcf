// Feeds command lines of any shape to the risk rules. Checks that they never fail, that
// ASCII capitals never change the answer, that a line with "; reboot" appended is always
// grave, and that the one-scan splitter gives exactly what cutting at each separator in
// turn gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/grave.h"

namespace {

// The segments as the rules define them: the whole text, cut at "&&", then each piece at
// "||", and so on, empty pieces kept.
std::vector<std::string_view> cut_in_turn(std::string_view text) {
  std::vector<std::string_view> segments{text};
  for (std::string_view sep : {"&&", "||", ";", "|", "&", "\n"}) {
    std::vector<std::string_view> next;
    for (auto rest : segments) {
      for (auto at = rest.find(sep); at != std::string_view::npos; at = rest.find(sep)) {
        next.push_back(rest.substr(0, at));
        rest.remove_prefix(at + sep.size());
      }
      next.push_back(rest);
    }
    segments = std::move(next);
  }
  return segments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  bool grave = hv::mcp::is_grave_command(line);

  std::string upper(line);
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (hv::mcp::is_grave_command(upper) != grave) std::abort();

  if (!hv::mcp::is_grave_command(std::string(line) + "; reboot")) std::abort();

  if (hv::mcp::split_command_segments(line) != cut_in_turn(line)) std::abort();
  return 0;
}
