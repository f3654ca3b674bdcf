// The web UI compiled into the program: a table of zlib-compressed files sorted by path,
// generated at build time from the dist folder (gen_assets.py), and the MIME types the
// asset protocol answers with.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hv::shell {

struct AssetEntry {
  const char* path;  // relative to the dist folder, forward slashes, no leading slash
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};

// Defined by the generated table of the program being linked.
std::span<const AssetEntry> asset_table();

const AssetEntry* find_asset(std::span<const AssetEntry> table, std::string_view path);
// The file's bytes; empty when the compressed data is damaged.
std::optional<std::string> inflate_asset(const AssetEntry& entry);
std::string_view mime_type_for(std::string_view path);

}  // namespace hv::shell
