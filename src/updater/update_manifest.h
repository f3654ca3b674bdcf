// The updater's installation settings and its manifest. The two manifest endpoints and the
// minisign public key are not built in: they are read from updater.json in the user's
// configuration folder ($XDG_CONFIG_HOME/io.quellmar.halvaran, default ~/.config/...), or
// else next to the executable. The manifest is the JSON document each endpoint answers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/expected.h"

namespace hv {

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // https:// addresses, tried in order
  std::string pubkey;                  // minisign public key (Base64 of the key file, or the file)
};

// Where the settings are looked for, in order.
std::vector<std::filesystem::path> updater_settings_paths();
// nullopt when no file exists; an error when one exists but cannot be used.
Expected<std::optional<UpdaterSettings>, std::string> load_updater_settings(
    const std::vector<std::filesystem::path>& paths = updater_settings_paths());

struct UpdateManifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // the package
  std::string signature;  // the package's minisign signature (Base64 of the .sig file)
};

// Reads {"version", "notes"?, "pub_date"?, "platforms": {"linux-x86_64": {"url", "signature"}}}
// or the same with "url" and "signature" at the top.
Expected<UpdateManifest, std::string> parse_update_manifest(const nlohmann::json& doc, std::string_view target);
std::string update_target();  // "linux-x86_64", "linux-aarch64", ...

// Compares dotted versions numerically ("0.21.0" < "0.21.1" < "1.0"); a leading 'v' and any
// "-pre"/"+build" suffix are ignored for the numbers, and a pre-release sorts before its
// release. Returns <0, 0 or >0; nullopt when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace hv
