// The connect request as the web UI sends it is outside input: the JSON text is parsed as
// the dispatcher parses it, then read as a `ConnectParams` and as a `JumpHost` (the jump
// chain's record), and scanned for NUL characters as every command argument is. None of it
// may crash, read out of bounds or overflow, whatever the numbers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ssh/connect.h"
#include "ssh/connect_params.h"
#include "ssh/shell_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = hv::jr::parse(text, true);
  if (!doc) return 0;
  (void)hv::jr::nul_position(*doc);
  if (auto params = hv::read_connect_params(*doc)) {
    (void)hv::keepalive_interval(params->keep_alive_secs);
    (void)hv::clamp_terminal_cells(params->cols);
    (void)hv::clamp_terminal_cells(params->rows);
  }
  (void)hv::jr::read<hv::JumpHost>(*doc);
  return 0;
}
