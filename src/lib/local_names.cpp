/*
 * Turns a remote name into text usable as one local file name, and hashes bytes into a fixed-width
 * name. The safe form starts from the sanitized one, then mends the ending, device stems and
 * emptiness in turn. Nothing here touches the disk or keeps state.
 */
#include "lib/local_names.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "lib/encoding.h"

namespace hv {

namespace {

bool replaced(char32_t cp) {
  switch (cp) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      break;
  }
  return cp <= 0x1F || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

bool reserved_stem(std::string_view stem) {
  std::string up(stem);
  for (auto& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::array<std::string_view, 4> plain{"CON", "PRN", "AUX", "NUL"};
  for (auto p : plain)
    if (up == p) return true;
  return up.size() == 4 && (up.compare(0, 3, "COM") == 0 || up.compare(0, 3, "LPT") == 0) && up[3] >= '1' &&
         up[3] <= '9';
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  // A name that is not UTF-8 is read the way every remote name is turned into text.
  std::string text = utf8_valid(name) ? std::string(name) : utf8_lossy(name);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    // The call moves i past the character, so a multi-byte one is copied whole or becomes a single
    // "_".
    char32_t cp = utf8_next(text, i);
    if (replaced(cp)) out += '_';
    else out.append(text, start, i - start);
  }
  return out;
}

std::string safe_local_file_name(std::string_view remote_name) {
  std::string s = sanitize_file_name(remote_name);
  // Changing the last character is enough: ".." becomes "._", which no longer names the parent
  // folder.
  if (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.back() = '_';
  // The stem ends at the first dot, so "nul.tar.gz" becomes "_nul.tar.gz"; without a dot the whole
  // name is tested.
  if (reserved_stem(std::string_view(s).substr(0, s.find('.')))) s.insert(s.begin(), '_');
  if (s.empty()) return "_";
  return s;
}

std::string path_hash_name(std::span<const unsigned char> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", h);
}

}  // namespace hv
