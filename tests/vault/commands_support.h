// The vault command tests' fixture: an Application on a scratch application-data folder,
// and a vault sealed once under a known password that each test can put on disk and hold
// as unlocked without a new derivation.
#pragma once

#include <gtest/gtest.h>

#include "app/application.h"
#include "support/invoke.h"
#include "support/run_task.h"
#include "vault/container.h"
#include "vault/everyday.h"
#include "vault/guard.h"
#include "vault_support.h"

namespace hv::test {

inline constexpr const char* kMaster = "master password 1";

struct KnownVault {
  Bytes container;
  VaultKey key;
  static const KnownVault& get() {
    static const KnownVault v = [] {
      KnownVault out;
      out.key = *derive_vault_key_new_salt(kMaster);
      out.container = *seal_vault(Json{{"sessions", Json::array({Json{{"id", "s1"}, {"updatedAt", 1}}})},
                                       {"revision", 3}},
                                  out.key);
      return out;
    }();
    return v;
  }
  static VaultKey key_copy() {
    VaultKey k;
    k.key = get().key.key;
    k.salt = get().key.salt;
    return k;
  }
};

class VaultCommandTest : public ::testing::Test {
 protected:
  VaultCommandTest() { app_.set_handle(folder_.shell); }

  Answer call(std::string name, Json args = Json::object()) {
    return invoke(app_, std::move(name), std::move(args), std::chrono::seconds(180));
  }
  // The answer as one text: the value's JSON, or the rejection.
  static std::string text(const Answer& a) { return a.ok ? a.value.dump() : "error: " + a.error(); }

  VaultState& state() { return app_.state<VaultState>(); }
  Guard guard() { return read_guard(*folder_.shell); }
  void set_guard(Guard g) { write_guard(*folder_.shell, g); }
  std::optional<std::string> master_password() {
    auto p = run_task(current_master_password(state()));
    if (!p) return std::nullopt;
    return std::string(p->data(), p->size());
  }
  void put_known_vault() { write_text_file(folder_.vault(), std::string(as_chars(KnownVault::get().container)), 0600); }
  void hold_unlocked() {
    auto held = state().unlocked.try_write();
    ASSERT_TRUE(held);
    (*held)->emplace(kMaster, KnownVault::key_copy());
  }
  std::string vault_text() {
    std::error_code ec;
    return std::filesystem::exists(folder_.vault(), ec) ? file_text(folder_.vault()) : std::string();
  }
  // Opens a vault file (ours or another) with a password.
  static Json open_file(const std::filesystem::path& p, const std::string& password) {
    auto bytes = file_bytes(p);
    auto r = open_vault(bytes, password);
    EXPECT_TRUE(r) << r.error().display();
    return r ? r->document : Json();
  }

  VaultFolder folder_;
  Application app_;
};

}  // namespace hv::test
