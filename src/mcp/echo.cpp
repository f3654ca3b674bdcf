#include "mcp/echo.h"

#include "lib/encoding.h"

namespace hv::mcp {

namespace {

std::string neutralise(std::string_view text, bool line_feeds_break_lines) {
  // Raw bytes 0x80 to 0x9F are C1 controls to an emulator in an 8-bit mode, so nothing
  // invalid is passed on: the lossy decoding leaves only whole characters to look at.
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size() + valid.size() / 8 + 8);
  for (std::size_t i = 0; i < valid.size(); ++i) {
    auto c = static_cast<unsigned char>(valid[i]);
    if (c == '\n' && line_feeds_break_lines) {
      out += "\r\n";
    } else if (c == '\t') {
      out += '\t';
    } else if (c < 0x20) {
      out += '^';
      out += static_cast<char>(c + 0x40);
    } else if (c == 0x7f) {
      out += "^?";
    } else if (c == 0xc2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9f) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string neutralise_for_terminal(std::string_view text) { return neutralise(text, true); }

std::string neutralise_name_for_terminal(std::string_view text) { return neutralise(text, false); }

}  // namespace hv::mcp
