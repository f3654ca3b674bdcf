// The last component of a local path as the user wrote it, read the way a path library
// names it, not the way std::filesystem::path::filename() does: "docs/" is the folder
// "docs", not an empty name.
#pragma once

#include <optional>
#include <string_view>

namespace hv {

// The last component of `path`, as bytes: trailing separators and "." components after
// the first do not count. A root, an empty path, "." and a path whose last component is
// ".." have none.
std::optional<std::string_view> last_path_component(std::string_view path);

}  // namespace hv
