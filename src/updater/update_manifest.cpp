#include "updater/update_manifest.h"

#include <unistd.h>

#include <charconv>

#include <fmt/format.h>

#include "lib/app_handle.h"
#include "lib/fs_util.h"
#include "lib/json_reader.h"

namespace hv {

namespace {
constexpr std::uint64_t kUpdaterSettingsLimit = 1 << 20;
}  // namespace

std::vector<std::filesystem::path> updater_settings_paths() {
  std::vector<std::filesystem::path> out;
  std::filesystem::path config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') config = x;
  else config = platform_home_dir() / ".config";
  out.push_back(config / std::string(kAppIdentifier) / "updater.json");
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) out.push_back(exe.parent_path() / "updater.json");
  return out;
}

Expected<std::optional<UpdaterSettings>, std::string> load_updater_settings(
    const std::vector<std::filesystem::path>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) continue;
    // Only a regular file is read, and never past the cap: the settings hold a few lines.
    auto text = read_regular_file(p, kUpdaterSettingsLimit);
    if (!text) return unexpected(fmt::format("{}: {}", p.string(), text.error().display()));
    if (text->size() > kUpdaterSettingsLimit) return unexpected(fmt::format("{}: the file is too large", p.string()));
    auto doc = jr::parse(*text);
    if (!doc || !doc->is_object()) return unexpected(fmt::format("{}: not a JSON object", p.string()));
    UpdaterSettings s;
    auto ep = doc->find("endpoints");
    if (ep == doc->end() || !ep->is_array() || ep->empty())
      return unexpected(fmt::format("{}: `endpoints` must be a non-empty list", p.string()));
    for (const auto& e : *ep) {
      if (!e.is_string() || !e.get<std::string>().starts_with("https://"))
        return unexpected(fmt::format("{}: every endpoint must be an https:// address", p.string()));
      s.endpoints.push_back(e.get<std::string>());
    }
    auto key = doc->find("pubkey");
    if (key == doc->end() || !key->is_string() || key->get<std::string>().empty())
      return unexpected(fmt::format("{}: `pubkey` must be the minisign public key", p.string()));
    s.pubkey = key->get<std::string>();
    return std::optional<UpdaterSettings>(std::move(s));
  }
  return std::optional<UpdaterSettings>();
}

std::string update_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

Expected<UpdateManifest, std::string> parse_update_manifest(const nlohmann::json& doc, std::string_view target) {
  if (!doc.is_object()) return unexpected(std::string("the update manifest is not a JSON object"));
  auto text = [&](const nlohmann::json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  UpdateManifest m;
  m.version = text(doc, "version");
  m.notes = text(doc, "notes");
  m.pub_date = text(doc, "pub_date");
  if (m.version.empty() || !compare_versions(m.version, "0"))
    return unexpected(std::string("the update manifest has no valid `version`"));
  const nlohmann::json* entry = &doc;
  if (auto p = doc.find("platforms"); p != doc.end() && p->is_object()) {
    auto t = p->find(target);
    if (t == p->end() || !t->is_object())
      return unexpected(fmt::format("the update manifest has no package for {}", target));
    entry = &*t;
  }
  m.url = text(*entry, "url");
  m.signature = text(*entry, "signature");
  if (!m.url.starts_with("https://")) return unexpected(std::string("the update package's address must be https://"));
  if (m.signature.empty()) return unexpected(std::string("the update manifest carries no signature"));
  return m;
}

namespace {
struct Version {
  std::vector<unsigned long> parts;
  bool pre = false;
};
std::optional<Version> parse_version(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  Version out;
  auto plus = v.find('+');
  v = v.substr(0, plus);
  auto dash = v.find('-');
  if (dash != std::string_view::npos) {
    out.pre = true;
    v = v.substr(0, dash);
  }
  while (true) {
    auto dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    unsigned long n = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    out.parts.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}
}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  std::size_t n = std::max(x->parts.size(), y->parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned long p = i < x->parts.size() ? x->parts[i] : 0, q = i < y->parts.size() ? y->parts[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  if (x->pre != y->pre) return x->pre ? -1 : 1;
  return 0;
}

}  // namespace hv
