// Feeds command lines of any shape to the risk rules. Checks that they never fail, that
// ASCII capitals never change the answer, and that a line with "; reboot" appended is
// always grave.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcp/grave.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  bool grave = hv::mcp::is_grave_command(line);

  std::string upper(line);
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (hv::mcp::is_grave_command(upper) != grave) std::abort();

  if (!hv::mcp::is_grave_command(std::string(line) + "; reboot")) std::abort();
  return 0;
}
