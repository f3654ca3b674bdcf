// plugin:updater — self-update from signed packages. The manifest endpoints and the minisign
// public key are installation settings (updater.json, see updater/update_manifest.h); with
// none, `check` answers that updates are not configured. Network work runs on a thread of
// its own; HTTPS only, verified against the system's CA store.
//   check {} -> {available: bool, currentVersion, version?, notes?, date?}
//   download {} -> {path, size}: the package of the last `check`, its signature verified
//   install {} -> null: verifies the downloaded package again and installs it (an AppImage
//                 replaces the running $APPIMAGE, a .deb goes to `pkexec dpkg -i`); the UI
//                 then restarts with plugin:process|restart
//   download_and_install {} -> null: both steps
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "lib/curl_memory.h"
#include "lib/fs_util.h"
#include "lib/json_reader.h"
#include "shell/plugins/plugins.h"
#include "updater/minisign.h"
#include "updater/update_manifest.h"

namespace hv::shell {
namespace {

// Upper bounds on how many body bytes a transfer may take: 1 MiB (1,048,576) for a manifest, which
// is held in memory, and 1 GiB for a package, which is streamed to disk.
constexpr std::size_t kManifestLimit = 1 << 20;
constexpr std::size_t kPackageLimit = std::size_t(1) << 30;

// Where a response body goes and how much of it has arrived. check() sets text and download() sets
// file; the unused target stays null and is skipped. size counts the bytes accepted so far, so the
// limit covers the whole transfer and not a single chunk.
struct Sink {
  std::string* text = nullptr;
  std::FILE* file = nullptr;
  std::size_t size = 0, limit = 0;
};

// libcurl write callback. The unnamed parameter is the item size, which libcurl fixes at 1, so n
// is the byte count. Returning anything other than n makes libcurl abort with a write error, which
// http_get reports. With the 1,048,576 limit, 1,040,000 bytes held and a chunk of 16,384, the sum
// 1,056,384 is over and the chunk is refused; a sum equal to the limit passes.
size_t on_body(char* data, size_t, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  if (s->size + n > s->limit) return 0;  // ends the transfer: too large
  s->size += n;
  if (s->text) s->text->append(data, n);
  if (s->file && std::fwrite(data, 1, n, s->file) != n) return 0;
  return n;
}

// Blocks until the transfer ends, so it belongs on a worker thread. The body is delivered before
// the status is checked, so after an error the sink may hold a partial body or an error page, and
// the caller must discard it.
Expected<void, std::string> http_get(const std::string& url, Sink& sink) {
  init_curl_wiping();
  CURL* curl = curl_easy_init();
  if (!curl) return unexpected(std::string("could not start an HTTP request"));
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // There is no cap on total time: a transfer is dropped only after staying below 1 byte per
  // second for 60 seconds, so a large package may take as long as it needs.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Halvaran/" HALVARAN_VERSION);
  // Keeps libcurl from using signals for its time-outs, which is unsuitable in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK)
    return unexpected(fmt::format("{}: {}", url, *error ? error : curl_easy_strerror(rc)));
  if (status != 200) return unexpected(fmt::format("{}: HTTP status {}", url, status));
  return {};
}

// Each command runs as one blocking step on its own detached thread, and the steps share state
// only through pending_ and downloaded_, guarded by mu_. The order is check, download, install:
// check fills pending_, download needs it and fills downloaded_, and install needs both. The lock
// is held just to copy or store these fields, never across network or disk work.
class UpdaterPlugin : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }

  bool call(GtkShell&, PluginCall& c) override {
    using Step = Expected<Json, std::string> (UpdaterPlugin::*)();
    Step step = nullptr;
    if (c.command == "check") step = &UpdaterPlugin::check;
    else if (c.command == "download") step = &UpdaterPlugin::download;
    else if (c.command == "install") step = &UpdaterPlugin::install;
    else if (c.command == "download_and_install") step = &UpdaterPlugin::download_and_install;
    else return false;
    // The reply is moved into the thread and called from there, after call() has returned. The
    // thread holds a plain this, so the plugin must outlive the steps it starts.
    std::thread([this, step, reply = std::move(c.reply)] {
      auto r = (this->*step)();
      if (r) reply(true, std::move(*r));
      else reply(false, Json(r.error()));
    }).detach();
    return true;
  }

 private:
  Expected<UpdaterSettings, std::string> settings() {
    auto s = load_updater_settings();
    if (!s) return unexpected(s.error());
    if (!*s) return unexpected(std::string("Updates are not configured for this installation"));
    return std::move(**s);
  }

  // Endpoints are tried in order and the first usable manifest decides, even when it offers
  // nothing newer. A failed request, bad JSON or a rejected manifest moves on to the next; if none
  // works, the last error is the one reported.
  Expected<Json, std::string> check() {
    HV_TRY(s, settings());
    std::string last_error;
    for (const auto& endpoint : s.endpoints) {
      std::string body;
      Sink sink{&body, nullptr, 0, kManifestLimit};
      if (auto r = http_get(endpoint, sink); !r) {
        last_error = r.error();
        continue;
      }
      auto doc = jr::parse(body);
      if (!doc) {
        last_error = fmt::format("{}: the answer is not JSON", endpoint);
        continue;
      }
      auto m = parse_update_manifest(*doc, update_target());
      if (!m) {
        last_error = fmt::format("{}: {}", endpoint, m.error());
        continue;
      }
      Json out{{"currentVersion", HALVARAN_VERSION}};
      // Versions that cannot be compared count as equal, so no update is offered for them.
      bool newer = compare_versions(m->version, HALVARAN_VERSION).value_or(0) > 0;
      out["available"] = newer;
      if (newer) {
        out["version"] = m->version;
        out["notes"] = m->notes;
        out["date"] = m->pub_date;
      }
      std::lock_guard lk(mu_);
      pending_ = newer ? std::optional<UpdateManifest>(*m) : std::nullopt;
      // A package fetched earlier may not match the new manifest, so install needs a fresh
      // download after each successful check.
      downloaded_.clear();
      return out;
    }
    return unexpected(fmt::format("Could not check for updates: {}", last_error));
  }

  Expected<void, std::string> verify(const std::filesystem::path& path, const std::string& signature) {
    HV_TRY(s, settings());
    auto key = parse_minisign_public_key(s.pubkey);
    if (!key) return unexpected(fmt::format("the configured update key is unusable: {}", key.error()));
    auto data = read_file(path);
    if (!data) return unexpected(data.error().display());
    auto ok = verify_minisign(*data, signature, *key);
    if (!ok) return unexpected(fmt::format("The update package failed its signature check: {}", ok.error()));
    return {};
  }

  Expected<Json, std::string> download() {
    std::optional<UpdateManifest> m;
    {
      std::lock_guard lk(mu_);
      m = pending_;
    }
    if (!m) return unexpected(std::string("No update is pending: check first"));
    auto dir = platform_temp_dir() / fmt::format("halvaran-update-{}", getpid());
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The query and fragment are cut off first, so a URL ending in app.deb?x=1 gives app.deb. The
    // suffix must survive because install() picks its method by it.
    std::string name = std::filesystem::path(m->url.substr(0, m->url.find_first_of("?#"))).filename().string();
    // These names would point at a directory instead of a file.
    if (name.empty() || name == "." || name == "..") name = "package";
    auto path = dir / name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return unexpected(fmt::format("could not write {}", path.string()));
    Sink sink{nullptr, f, 0, kPackageLimit};
    auto r = http_get(m->url, sink);
    // Closing flushes the last buffered bytes, so it must come before verify() reads the file, and
    // a failed close counts as a failed write.
    bool closed = std::fclose(f) == 0;
    if (r && !closed) r = unexpected(fmt::format("could not write {}", path.string()));
    if (r) r = verify(path, m->signature);
    if (!r) {
      std::filesystem::remove(path, ec);
      return unexpected(r.error());
    }
    std::lock_guard lk(mu_);
    downloaded_ = path;
    return Json{{"path", path.string()}, {"size", sink.size}};
  }

  Expected<Json, std::string> install() {
    std::optional<UpdateManifest> m;
    std::filesystem::path path;
    {
      std::lock_guard lk(mu_);
      m = pending_;
      path = downloaded_;
    }
    if (!m || path.empty()) return unexpected(std::string("No update has been downloaded"));
    // Checked again: the file lay in a shared folder between the two steps.
    HV_TRY_VOID(verify(path, m->signature));
    std::string name = path.filename().string();
    if (name.ends_with(".AppImage")) {
      const char* current = std::getenv("APPIMAGE");
      if (!current || !*current) return unexpected(std::string("This copy was not started from an AppImage"));
      auto data = read_file(path);
      if (!data) return unexpected(data.error().display());
      // A link to the AppImage is followed, so the program it leads to is the one replaced.
      auto target = resolve_regular_target(current);
      if (!target) return unexpected(target.error().display());
      // Mode 0755 keeps the replaced program executable.
      auto w = atomic_replace(*target, *data, 0755);
      if (!w) return unexpected(w.error().display());
      return Json(nullptr);
    }
    if (name.ends_with(".deb")) {
      pid_t pid = fork();
      if (pid == 0) {
        execlp("pkexec", "pkexec", "dpkg", "-i", path.c_str(), static_cast<char*>(nullptr));
        // Reached only if pkexec could not be started; _exit skips the exit handlers and stdio
        // buffers copied from the parent.
        _exit(127);
      }
      if (pid < 0) return unexpected(std::string("could not start the package installer"));
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      // status is the raw wait status, so an exit code of 127 appears in the message as 32512 (127
      // × 256).
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return unexpected(fmt::format("The package installer failed (status {})", status));
      return Json(nullptr);
    }
    return unexpected(fmt::format("This installation cannot install {}; the verified package is at {}", name, path.string()));
  }

  Expected<Json, std::string> download_and_install() {
    HV_TRY_VOID(download());
    return install();
  }

  std::mutex mu_;
  std::optional<UpdateManifest> pending_;
  std::filesystem::path downloaded_;
};

}  // namespace

std::unique_ptr<Plugin> make_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace hv::shell
