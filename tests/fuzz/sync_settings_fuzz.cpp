// Feeds any bytes to the settings-file reader. A record it accepts must write in the
// indented form and read back from that text to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync_config/settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rec = hv::parse_sync_settings(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!rec) return 0;
  auto text = hv::sync_connection_indented(*rec);
  if (!text || !text->starts_with("{\n  \"provider\": ") || text->ends_with("\n")) std::abort();
  auto back = hv::parse_sync_settings(*text);
  if (!back || !(*back == *rec)) std::abort();
  return 0;
}
