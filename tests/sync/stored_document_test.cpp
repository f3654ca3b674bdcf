// What the sync operations store and send is what a vault file may hold, against Apache
// mod_dav: a JSON object, sealed into no more than the bound a vault file is read with.
// Anything else is refused before anything is written or sent, whichever way it comes.
#include <gtest/gtest.h>

#include <filesystem>

#include "sync/apache_peer.h"
#include "sync/operations.h"
#include "sync/sync_device.h"
#include "vault/vault_files.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDevicePassword = "this device's password";

class StoredDocument : public ::testing::Test {
 protected:
  // The storage as the web UI's settings name it: the served folder's root.
  Json settings() const {
    const SyncConfig c = dav_.config("/");
    return Json{{"provider", c.provider}, {"endpoint", c.endpoint}, {"username", c.username},
                {"password", test::ApacheDav::kPassword}};
  }
  fs::path blob_path() const { return dav_.served(kVaultObjectName); }
  void put_blob(std::string_view bytes) const { test::write_text_file(blob_path(), std::string(bytes)); }
  std::string vault_text() { return test::file_text(device_.folder().vault()); }
  static std::string text(const test::Answer& a) { return a.ok ? a.value.dump() : "error: " + a.error(); }
  // The three operations that store the remote document, each with the device's password.
  std::vector<std::pair<std::string, Json>> takers() const {
    return {{"sync_pull", Json::object()},
            {"sync_adopt_remote", {{"remotePassword", kDevicePassword}}},
            {"sync_bootstrap", {{"masterPassword", kDevicePassword}}}};
  }

  test::ApacheDav dav_;
  test::SyncDevice device_{kDevicePassword, Json{{"revision", 1}, {"updatedAt", 1}, {"sessions", Json::array()}}};
};

TEST_F(StoredDocument, ADocumentThatIsNoJsonObjectIsNeitherStoredNorSent) {
  const std::string local = vault_text();
  for (const Json& bad : {Json::array({1, 2, 3}), Json("just text"), Json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    auto blob = seal_vault_with_password(bad, kDevicePassword);
    ASSERT_TRUE(blob);
    put_blob(as_chars(*blob));
    for (const auto& [name, args] : takers()) {
      SCOPED_TRACE(name);
      EXPECT_EQ(text(device_.call(name, settings(), args)), "error: The remote vault document is not a JSON object.");
      EXPECT_EQ(vault_text(), local);
    }
    // Nor does one leave this device: a push, or a pass that finds the storage empty.
    EXPECT_EQ(text(device_.call("sync_push", settings(), {{"payload", bad}})),
              "error: The local vault document is not a JSON object.");
    fs::remove(blob_path());
    EXPECT_EQ(text(device_.call("sync_now", settings(), {{"payload", bad}})),
              "error: The local vault document is not a JSON object.");
    EXPECT_FALSE(fs::exists(blob_path()));
  }
  for (const auto& line : dav_.access(12)) EXPECT_EQ(line.rfind("GET ", 0), 0u) << line;
}

// Sealing 32 MiB of document takes the sanitizer build most of this test's time.
TEST_F(StoredDocument, AVaultSealedPastTheVaultFileBoundIsNotSent) {
  // {"pad":"..."} seals into its text and 63 bytes more: one byte past the bound.
  Json padded{{"pad", std::string(kVaultFileLimit + 1 - 63, 'x')}};
  EXPECT_EQ(text(device_.call("sync_push", settings(), {{"payload", std::move(padded)}})),
            fmt::format("error: Vault: The sealed vault is {} bytes, more than the 32 MiB a vault file may hold: "
                        "nothing was uploaded.",
                        kVaultFileLimit + 1));
  EXPECT_FALSE(fs::exists(blob_path()));
  EXPECT_TRUE(dav_.access(0).empty());
}

TEST_F(StoredDocument, ABlobPastTheVaultFileBoundIsNotTakenIn) {
  // Stored by someone else: refused by every operation that would read it.
  put_blob(std::string(kVaultFileLimit + 1, 'z'));
  const std::string local = vault_text();
  const std::string refusal = fmt::format(
      "error: Vault: The vault on the sync server is {} bytes, more than the 32 MiB a vault file may hold: nothing "
      "was taken from it.",
      kVaultFileLimit + 1);
  for (const auto& [name, args] : takers()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(text(device_.call(name, settings(), args)), refusal);
    EXPECT_EQ(vault_text(), local);
  }
  EXPECT_EQ(text(device_.call("sync_now", settings(), {{"payload", Json::object()}})), refusal);
  EXPECT_EQ(fs::file_size(blob_path()), kVaultFileLimit + 1);
  // At the bound the blob is opened (and, being no vault, refused as one).
  fs::resize_file(blob_path(), kVaultFileLimit);
  EXPECT_EQ(text(device_.call("sync_pull", settings())),
            "error: Vault: The vault on the server was sealed with a different master              password, so this "
            "one cannot open it. Use \"Take over remote              vault\" and enter that password instead.");
  EXPECT_EQ(vault_text(), local);
  EXPECT_EQ(dav_.access(5), std::vector<std::string>(5, "GET /halvaran-vault.enc 200"));
}

}  // namespace
}  // namespace hv
