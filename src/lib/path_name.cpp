#include "lib/path_name.h"

namespace hv {

std::optional<std::string_view> last_path_component(std::string_view path) {
  std::string_view last;
  bool any = false;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    auto part = path.substr(pos, next - pos);
    // A leading "." is a component ("./" names the current folder, which has no name of
    // its own here); later ones only repeat the folder before them.
    if (!part.empty() && (part != "." || (!any && pos == 0))) {
      last = part;
      any = true;
    }
    pos = next + 1;
  }
  if (!any || last == ".." || last == ".") return std::nullopt;
  return last;
}

}  // namespace hv
