// One device of a sync test: an Application on an app-data folder of its own, its vault
// unlocked under a master password, and the sync operations driven through the dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "app/application.h"
#include "fixtures/sshd_fixture.h"
#include "support/invoke.h"
#include "support/run_task.h"
#include "vault/container.h"
#include "vault/everyday.h"
#include "vault/vault_support.h"

namespace hv::test {

class SyncDevice {
 public:
  SyncDevice(std::string password, const Json& document) : password_(std::move(password)) {
    app_.set_handle(folder_.shell);
    auto r = run_task(replace_local_vault(*folder_.shell, app_.state<VaultState>(), password_, document));
    if (!r) ADD_FAILURE() << r.error().display();
  }

  Application& app() { return app_; }
  const VaultFolder& folder() const { return folder_; }
  const std::string& password() const { return password_; }

  // A sync operation with these settings (the "config" argument) and further arguments.
  Answer call(const std::string& name, const Json& settings, Json args = Json::object()) {
    args["config"] = settings;
    return invoke(app_, name, std::move(args), std::chrono::seconds(180));
  }
  // The same started on a thread of its own, for operations of several devices at once.
  std::future<Answer> start(const std::string& name, const Json& settings, Json args = Json::object()) {
    return std::async(std::launch::async, [this, name, settings, args]() { return call(name, settings, args); });
  }

  // The document a stored blob holds under this device's password.
  AppResult<Json> open(std::span<const std::uint8_t> blob) const { return open_remote_vault(blob, password_); }

 private:
  std::string password_;
  VaultFolder folder_;
  Application app_;
};

// The web UI's sync settings for a key login to `sshd`, the vault in `dir` (a folder of the
// account's home, named relative to it).
inline Json sftp_sync_settings(const SshdFixture& sshd, const std::filesystem::path& dir) {
  return Json{{"provider", "sftp"},
              {"endpoint", sshd.host()},
              {"port", sshd.port()},
              {"username", sshd.user()},
              {"privateKeyPath", sshd.private_key_path().string()},
              {"remotePath", dir.filename().string()}};
}

}  // namespace hv::test
