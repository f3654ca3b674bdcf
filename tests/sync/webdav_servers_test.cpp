// The WebDAV back-end and the sync operations against real servers on 127.0.0.1: Apache
// httpd with mod_dav (first upload into a missing folder, If-None-Match, authentication,
// two devices syncing in turn), rclone's WebDAV server, and a TLS server whose certificate
// no one vouches for.
#include <gtest/gtest.h>

#include <chrono>

#include "app/application.h"
#include "support/invoke.h"
#include "support/run_task.h"
#include "sync/apache_peer.h"
#include "sync/http_peer.h"
#include "sync/operations.h"
#include "vault/container.h"
#include "vault/everyday.h"
#include "vault/vault_support.h"

namespace hv {
namespace {

using test::ApacheDav;
using test::download_text;
using test::upload_text;

// The default third argument of upload_text replaces whatever is stored, while true marks an
// upload made after a download found nothing. The access log then proves how each result came
// about, not only that it came.
TEST(ApacheWebdav, AFirstUploadCreatesTheFolderOnceAndTheNextReplaces) {
  ApacheDav dav;
  auto config = dav.config("/sync/");
  EXPECT_EQ(download_text(config), "none");
  EXPECT_EQ(upload_text(config, "first", true), "ok");
  EXPECT_EQ(upload_text(config, "second"), "ok");
  EXPECT_EQ(download_text(config), "blob: second");
  // Six requests for four calls: one for the download, three for the first upload, one each for
  // the last two calls. mod_dav answers 409 to a PUT whose parent folder is missing, so the upload
  // makes the folder and repeats the PUT. The second upload gets 204 at once and must not send
  // another MKCOL.
  EXPECT_EQ(dav.access(6), (std::vector<std::string>{
                              "GET /sync/halvaran-vault.enc 404", "PUT /sync/halvaran-vault.enc 409",
                              "MKCOL /sync 201", "PUT /sync/halvaran-vault.enc 201",
                              "PUT /sync/halvaran-vault.enc 204", "GET /sync/halvaran-vault.enc 200"}));
}

TEST(ApacheWebdav, AFirstUploadLeavesABlobThatAppearedAfterTheNotFound) {
  ApacheDav dav;
  auto config = dav.config();
  EXPECT_EQ(download_text(config), "none");
  EXPECT_EQ(upload_text(config, "other device"), "ok");  // lands between our GET and PUT
  // The flag makes this PUT conditional on nothing being there, so the server answers 412 and the
  // other device's blob stays. Without the flag the same call would overwrite it.
  EXPECT_EQ(upload_text(config, "this device", true), "error: " + std::string(kStorageHoldsVault));
  EXPECT_EQ(download_text(config), "blob: other device");
  // The 409, MKCOL and 201 belong to the other device's upload. The 412 is this device's only
  // request for its upload: it is not repeated without the condition.
  EXPECT_EQ(dav.access(6), (std::vector<std::string>{
                              "GET /sync/halvaran-vault.enc 404", "PUT /sync/halvaran-vault.enc 409",
                              "MKCOL /sync 201", "PUT /sync/halvaran-vault.enc 201",
                              "PUT /sync/halvaran-vault.enc 412", "GET /sync/halvaran-vault.enc 200"}));
}

TEST(ApacheWebdav, CredentialsDecide) {
  ApacheDav dav;
  auto none = dav.config();
  none.username.clear();
  EXPECT_EQ(download_text(none), "error: Sync download failed: HTTP 401 Unauthorized");
  auto wrong = dav.config();
  wrong.password = SecureString("wrong");
  EXPECT_EQ(upload_text(wrong, "x"), "error: Sync upload failed: HTTP 401 Unauthorized");
  // Only a missing folder may lead to MKCOL. A 401 ends the upload after its one PUT.
  EXPECT_EQ(dav.access(2), (std::vector<std::string>{"GET /sync/halvaran-vault.enc 401",
                                                     "PUT /sync/halvaran-vault.enc 401"}));  // no MKCOL
}

TEST(RcloneWebdav, APutIntoAMissingFolderIsNotFoundAndAnExistingFolderWorks) {
  test::TempDir tmp{"halvaran-rclone"};
  std::filesystem::create_directories(tmp / "root/there");
  int port = test::free_tcp_port();
  auto daemon = test::spawn_daemon({"rclone", "serve", "webdav", (tmp / "root").string(), "--addr",
                                    fmt::format("127.0.0.1:{}", port), "--user", "u", "--pass", "p"},
                                   tmp / "rclone.log");
  // The daemon opens its port some time after it is spawned, so this polls for up to 400 x 25 ms,
  // about 10 s, before the assertion below gives up and shows the log.
  for (int i = 0; i < 400 && !test::port_accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(test::port_accepts(port)) << test::read_text_file(tmp / "rclone.log");
  SyncConfig c;
  c.provider = "custom";
  c.username = "u";
  c.password = SecureString("p");
  c.endpoint = fmt::format("http://127.0.0.1:{}/missing", port);
  // Here the missing folder is answered with 404, where mod_dav says 409, and the upload reports
  // that status as its error.
  EXPECT_EQ(upload_text(c, "x", true), "error: Sync upload failed: HTTP 404 Not Found");
  c.endpoint = fmt::format("http://127.0.0.1:{}/there", port);
  EXPECT_EQ(upload_text(c, "blob", true), "ok");
  EXPECT_EQ(download_text(c), "blob: blob");
  test::stop_daemon(daemon);
}

// The certificate names the very address the client connects to, so the missing issuer is what is
// left to object to. With -www the server would answer an HTTP request, so a client that accepted
// the certificate would not simply hang.
TEST(TlsWebdav, ASelfSignedCertificateIsRefused) {
  test::TempDir tmp{"halvaran-tls"};
  test::run_checked({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-days", "1",
                     "-keyout", (tmp / "key.pem").string(), "-out", (tmp / "cert.pem").string()});
  int port = test::free_tcp_port();
  auto daemon = test::spawn_daemon({"openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", port), "-key",
                                    (tmp / "key.pem").string(), "-cert", (tmp / "cert.pem").string(), "-www"},
                                   tmp / "server.log");
  for (int i = 0; i < 400 && !test::port_accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(test::port_accepts(port));
  SyncConfig c;
  c.provider = "webdav";
  c.endpoint = fmt::format("https://127.0.0.1:{}/dav", port);
  auto text = download_text(c);
  // rfind with position 0 tests for a prefix. The remainder is only searched for one word, as its
  // exact wording is not pinned here.
  EXPECT_EQ(text.rfind("error: Sync download: ", 0), 0u) << text;
  EXPECT_NE(text.find("certificate"), std::string::npos) << text;
  test::stop_daemon(daemon);
}

// A device: an Application on its own folder.
struct Device {
  // The folder is declared before the application, so it is built first and outlives it on
  // destruction.
  Device() { app.set_handle(folder.shell); }
  test::VaultFolder folder;
  Application app;
  test::Answer call(std::string name, Json args) {
    return test::invoke(app, std::move(name), std::move(args), std::chrono::seconds(180));
  }
};

// The password must be set, as it is dereferenced unchecked. It is built from pointer and length
// into a plain string that Json can hold.
Json config_json(const SyncConfig& c) {
  return Json{{"provider", c.provider}, {"endpoint", c.endpoint}, {"username", c.username},
              {"password", std::string(c.password->data(), c.password->size())}};
}
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
// Keeps the document's order, so comparing two results compares the order of sessions as well.
std::vector<std::string> ids(const Json& doc) {
  std::vector<std::string> out;
  for (const auto& s : doc["sessions"]) out.push_back(s["id"]);
  return out;
}

TEST(TwoDevices, SyncingInTurnGivesBothTheUnionAndCarriesADeletion) {
  ApacheDav dav;
  Json config = config_json(dav.config());
  const std::string password = "two devices pw";
  Device a, b;
  std::int64_t t = now_ms();
  Json doc_a{{"revision", 1}, {"updatedAt", t}, {"sessions", Json::array({Json{{"id", "shared"}, {"updatedAt", t}}})}};
  ASSERT_TRUE(a.call("vault_create", {{"masterPassword", password}, {"payload", doc_a}}).ok);
  EXPECT_EQ(a.call("sync_now", {{"payload", doc_a}, {"config", config}}).value["status"], "uploaded");
  // B has no vault of its own yet: it takes the stored one with the password A created it under,
  // and both start from the same document.
  auto boot = b.call("sync_bootstrap", {{"config", config}, {"masterPassword", password}});
  ASSERT_TRUE(boot.ok) << boot.error();
  Json doc_b = boot.value;

  doc_a["sessions"].push_back(Json{{"id", "from-a"}, {"updatedAt", t + 1}});
  doc_a["updatedAt"] = t + 1;
  doc_b["sessions"].push_back(Json{{"id", "from-b"}, {"updatedAt", t + 2}});
  doc_b["updatedAt"] = t + 2;
  // Three passes are needed for both to hold everything: A stores "from-a", B merges that with its
  // "from-b" and stores the union, and A's second pass fetches "from-b". After its first pass A
  // cannot know of B's session.
  auto ra = a.call("sync_now", {{"payload", doc_a}, {"config", config}});
  ASSERT_TRUE(ra.ok) << ra.error();
  auto rb = b.call("sync_now", {{"payload", doc_b}, {"config", config}});
  ASSERT_TRUE(rb.ok) << rb.error();
  doc_b = rb.value["payload"];
  ra = a.call("sync_now", {{"payload", Json(ra.value["payload"])}, {"config", config}});
  ASSERT_TRUE(ra.ok) << ra.error();
  doc_a = ra.value["payload"];
  // "shared" stood first in both documents and comes last here, so the merged order is not the
  // order of insertion.
  EXPECT_EQ(ids(doc_a), (std::vector<std::string>{"from-a", "from-b", "shared"}));
  EXPECT_EQ(ids(doc_b), ids(doc_a));

  // B deletes "from-a"; A learns of it on its next pass.
  Json deleted_on_b = doc_b;
  deleted_on_b["sessions"] = Json::array({Json{{"id", "from-b"}, {"updatedAt", t + 2}}, Json{{"id", "shared"}, {"updatedAt", t}}});
  // Leaving "from-a" out of the sessions is not enough: A still sends it, and it would look like
  // an addition. The entry under "deleted" with its time tells the two cases apart.
  deleted_on_b["deleted"] = Json::array({Json{{"id", "from-a"}, {"at", now_ms()}}});
  deleted_on_b["updatedAt"] = now_ms();
  ASSERT_TRUE(b.call("sync_now", {{"payload", deleted_on_b}, {"config", config}}).ok);
  // A passes its old document, which still lists "from-a", so the session can only vanish through
  // what B stored.
  ra = a.call("sync_now", {{"payload", doc_a}, {"config", config}});
  ASSERT_TRUE(ra.ok) << ra.error();
  EXPECT_EQ(ids(ra.value["payload"]), (std::vector<std::string>{"from-b", "shared"}));
}

}  // namespace
}  // namespace hv
