/*
 * Finds a bundled file by binary search in a table sorted by path, unpacks its zlib data into
 * memory and picks a MIME type from the path's extension. The functions share no state, so a
 * caller chains them itself.
 */
#include "shell/assets.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

namespace hv::shell {

const AssetEntry* find_asset(std::span<const AssetEntry> table, std::string_view path) {
  // The search lands on the first entry not less than the path. For an absent path that is its
  // successor or the end, hence the test below.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return std::string_view(e.path) < p; });
  if (it == table.end() || std::string_view(it->path) != path) return nullptr;
  return &*it;
}

std::optional<std::string> inflate_asset(const AssetEntry& entry) {
  std::string out(entry.original_size, '\0');
  uLongf len = static_cast<uLongf>(out.size());
  if (entry.original_size == 0) return out;
  // uncompress writes the real length back into len, so data that unpacks to fewer bytes than
  // promised is refused too.
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &len, entry.data, static_cast<uLong>(entry.size)) != Z_OK ||
      len != out.size())
    return std::nullopt;
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html"},         {"htm", "text/html"},
      {"js", "text/javascript"},     {"mjs", "text/javascript"},
      {"css", "text/css"},           {"json", "application/json"},
      {"map", "application/json"},   {"svg", "image/svg+xml"},
      {"png", "image/png"},          {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
      {"webp", "image/webp"},        {"ico", "image/x-icon"},
      {"woff", "font/woff"},         {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},           {"otf", "font/otf"},
      {"wasm", "application/wasm"},  {"txt", "text/plain"},
      {"xml", "application/xml"},    {"webmanifest", "application/manifest+json"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& t : kTypes)
    if (t.ext == ext) return t.mime;
  return "application/octet-stream";
}

}  // namespace hv::shell
