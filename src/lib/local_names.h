// Local names for remote files: a remote name made into one file name that every desktop
// system accepts (the same result on Linux as elsewhere, so a copy is named alike on every
// machine), and the short hash that keeps copies from different remote folders apart.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace hv {

// Every character a file name cannot hold, the C0 controls and the bidirectional marks,
// embeddings, overrides and isolates become one "_" each; everything else stays.
std::string sanitize_file_name(std::string_view name);

// A non-empty name of one component: sanitized, a trailing space or dot made "_", and a
// reserved device stem (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any case) prefixed with "_".
std::string safe_local_file_name(std::string_view remote_name);

// FNV-1a (64 bits) of the bytes as 16 lower-case hexadecimal digits.
std::string path_hash_name(std::span<const unsigned char> bytes);
inline std::string path_hash_name(std::string_view text) {
  return path_hash_name(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

}  // namespace hv
