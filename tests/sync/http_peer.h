// The scripted WebDAV-like peer of tests/fixtures/sync_http_peer.py, started per test on a
// free port of 127.0.0.1, and the requests it logged.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "fixtures/subprocess.h"
#include "lib/json.h"
#include "support/run_task.h"
#include "sync/operations.h"
#include "sync_config/sync_records.h"

namespace hv::test {

// The transfer's answers as one text each: "blob: ...", "none", "ok" or "error: ...".
inline std::string download_text(const SyncConfig& c) {
  // The download result has two layers: the outer one tells failure from success, the inner one
  // whether the server held a vault at all, so an absent vault reads "none" and is not an error.
  auto r = run_task(download_remote_vault(c));
  if (!r) return "error: " + r.error().display();
  if (!*r) return "none";
  return "blob: " + std::string((*r)->begin(), (*r)->end());
}
inline std::string upload_text(const SyncConfig& c, std::string_view blob, bool first = false) {
  auto r = run_task(upload_remote_vault(c, std::vector<std::uint8_t>(blob.begin(), blob.end()), first));
  return r ? std::string("ok") : "error: " + r.error().display();
}

class SyncHttpPeer {
 public:
  // `script`: {"answers": [...], "folders": [...]} as the peer's header describes.
  explicit SyncHttpPeer(const Json& script = Json::object()) {
    // The script has to be on disk before the daemon starts, since the peer gets only its path on
    // the command line.
    write_text_file(tmp_ / "script.json", script.dump());
    port_ = free_tcp_port();
    daemon_ = spawn_daemon({"python3", std::string(HALVARAN_FIXTURES_DIR) + "/sync_http_peer.py", std::to_string(port_),
                            (tmp_ / "requests.log").string(), (tmp_ / "script.json").string()},
                           tmp_ / "server.log");
    // Starting the process does not mean it listens yet, so the port is polled: 400 tries 25 ms
    // apart, about ten seconds of sleeping at most.
    for (int i = 0; i < 400 && !port_accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // A peer that never came up fails the test here with its own log as the message. The check is
    // non-fatal because gtest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(port_accepts(port_)) << read_text_file(tmp_ / "server.log");
  }
  ~SyncHttpPeer() { stop_daemon(daemon_); }
  // The destructor stops the daemon, so a copy would stop the same process a second time.
  SyncHttpPeer(const SyncHttpPeer&) = delete;
  SyncHttpPeer& operator=(const SyncHttpPeer&) = delete;

  std::string url(std::string_view path = "") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int port() const { return port_; }

  SyncConfig config(std::string_view path = "/dav", std::string user = "", std::optional<std::string> password = {}) const {
    SyncConfig c;
    c.provider = "webdav";
    c.endpoint = url(path);
    c.username = std::move(user);
    // Tests whether a password was given, not whether it has text: an empty string still sets the
    // field, while no value leaves it as SyncConfig starts it.
    if (password) c.password = SecureString(password->begin(), password->end());
    return c;
  }

  // Every logged request, in order.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::error_code ec;
    // Without a log file there are no requests to report, so the result is empty rather than a
    // failed read.
    if (!std::filesystem::exists(tmp_ / "requests.log", ec)) return out;
    std::istringstream in(read_text_file(tmp_ / "requests.log"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  // "GET /dav/halvaran-vault.enc" and so on.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(fmt::format("{} {}", r["method"].get<std::string>(), r["path"].get<std::string>()));
    return out;
  }

 private:
  // Declared before the daemon and so destroyed after it; the destructor body has stopped the
  // process by the time this directory object goes.
  TempDir tmp_{"halvaran-sync-peer"};
  int port_ = 0;
  Daemon daemon_;
};

}  // namespace hv::test
