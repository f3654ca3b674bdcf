// The five sync operations through the dispatcher, against the scripted WebDAV peer, with
// an Application on a scratch folder: the edge list, what stays untouched on each failure,
// one operation at a time, a store that would undo a lock or a password change, and the
// order of the operations that replace the local vault among the vault calls.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/application.h"
#include "support/invoke.h"
#include "support/run_task.h"
#include "sync/http_peer.h"
#include "sync/operations.h"
#include "vault/container.h"
#include "vault/everyday.h"
#include "vault/vault_support.h"

namespace hv {
namespace {

constexpr const char* kMaster = "master password 1";
constexpr const char* kOther = "another password 2";
const std::string kLocked = "Vault: Vault is locked — sync not possible";
const std::string kMismatch =
    "Vault: remote-password-mismatch: The vault on the sync server cannot be decrypted with this master password. "
    "It was most likely re-encrypted on another device.";
const std::string kPullSentence =
    "Vault: The vault on the server was sealed with a different master              password, so this one cannot "
    "open it. Use \"Take over remote              vault\" and enter that password instead.";

Json config_json(const SyncConfig& c) {
  Json j{{"provider", c.provider}, {"endpoint", c.endpoint}, {"username", c.username}};
  if (c.password) j["password"] = std::string(c.password->data(), c.password->size());
  return j;
}

Json doc(std::int64_t revision, std::int64_t updated, Json sessions = Json::array()) {
  return Json{{"revision", revision}, {"updatedAt", updated}, {"sessions", std::move(sessions)}};
}
Json session(std::string id, std::int64_t updated) { return Json{{"id", std::move(id)}, {"updatedAt", updated}}; }

class SyncCommands : public ::testing::Test {
 protected:
  SyncCommands() { app_.set_handle(folder_.shell); }

  test::Answer call(std::string name, Json args) {
    return test::invoke(app_, std::move(name), std::move(args), std::chrono::seconds(180));
  }
  static std::string text(const test::Answer& a) { return a.ok ? a.value.dump() : "error: " + a.error(); }

  Json args(const test::SyncHttpPeer& peer, Json extra = Json::object()) {
    extra["config"] = config_json(peer.config());
    return extra;
  }
  void unlock_with(std::string_view password, const Json& document) {
    auto r = test::run_task(replace_local_vault(*folder_.shell, state(), password, document));
    ASSERT_TRUE(r) << r.error().display();
  }
  VaultState& state() { return app_.state<VaultState>(); }
  std::optional<std::string> master_password() {
    auto p = test::run_task(current_master_password(state()));
    if (!p) return std::nullopt;
    return std::string(p->data(), p->size());
  }
  std::string vault_text() {
    std::error_code ec;
    return std::filesystem::exists(folder_.vault(), ec) ? test::file_text(folder_.vault()) : std::string();
  }
  // Puts a blob sealed under `password` into the peer's store.
  static void store_remote(const test::SyncHttpPeer& peer, const Json& document, std::string_view password) {
    auto blob = seal_vault_with_password(document, password);
    ASSERT_TRUE(blob);
    auto r = test::run_task(upload_remote_vault(peer.config(), std::move(*blob)));
    ASSERT_TRUE(r) << r.error().display();
  }
  static Json remote_document(const test::SyncHttpPeer& peer, std::string_view password) {
    auto blob = test::run_task(download_remote_vault(peer.config()));
    EXPECT_TRUE(blob && *blob);
    if (!blob || !*blob) return Json();
    auto opened = open_remote_vault(**blob, password);
    EXPECT_TRUE(opened) << opened.error().display();
    return opened ? *opened : Json();
  }

  test::VaultFolder folder_;
  Application app_;
};

const Json kStoreFolders{{"folders", {"/dav"}}};

TEST_F(SyncCommands, NoProviderIsSkippedWhileLockedWithoutContactingTheStorage) {
  test::SyncHttpPeer peer;
  for (std::string provider : {"", "none"}) {
    Json a{{"payload", doc(1, 1)}, {"config", {{"provider", provider}, {"endpoint", peer.url("/dav")}}}};
    EXPECT_EQ(text(call("sync_now", a)),
              R"({"status":"skipped","message":"No sync provider configured.","payload":null})");
  }
  Json capital{{"payload", doc(1, 1)}, {"config", {{"provider", "None"}, {"endpoint", peer.url("/dav")}}}};
  EXPECT_EQ(text(call("sync_now", capital)), "error: " + kLocked);
  EXPECT_EQ(text(call("sync_push", args(peer, {{"payload", doc(1, 1)}}))), "error: " + kLocked);
  EXPECT_EQ(text(call("sync_pull", args(peer))), "error: " + kLocked);
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(SyncCommands, APassUploadsFirstThenComparesThenMerges) {
  test::SyncHttpPeer peer(kStoreFolders);
  unlock_with(kMaster, doc(1, 1));
  Json local = doc(3, 100, Json::array({session("a", 5)}));
  local["revision"] = "3";  // a text counts as 0 on its side
  EXPECT_EQ(text(call("sync_now", args(peer, {{"payload", local}}))),
            R"({"status":"uploaded","message":"Vault uploaded for the first time.","payload":null})");
  EXPECT_EQ(remote_document(peer, kMaster), local);
  EXPECT_EQ(peer.requests()[1]["headers"].value("if-none-match", ""), "*");

  Json same = local;
  same["revision"] = 0;
  EXPECT_EQ(text(call("sync_now", args(peer, {{"payload", same}}))),
            R"({"status":"up-to-date","message":"Already in sync.","payload":null})");

  Json newer = doc(0, 200, Json::array({session("b", 6)}));
  auto merged = call("sync_now", args(peer, {{"payload", newer}}));
  ASSERT_TRUE(merged.ok) << merged.error();
  EXPECT_EQ(merged.value["status"], "merged");
  EXPECT_EQ(merged.value["message"], "Local and remote changes merged.");
  EXPECT_EQ(merged.value["payload"]["sessions"].size(), 2u);
  EXPECT_EQ(Json(merged.value["payload"]), remote_document(peer, kMaster));

  auto behind = call("sync_now", args(peer, {{"payload", doc(-1, 1)}}));
  ASSERT_TRUE(behind.ok) << behind.error();
  EXPECT_EQ(behind.value["message"], "Changes from the server applied and merged.");
}

TEST_F(SyncCommands, ANonObjectDocumentEndsThePass) {
  test::SyncHttpPeer peer(kStoreFolders);
  unlock_with(kMaster, doc(1, 1));
  store_remote(peer, doc(2, 2), kMaster);
  auto before = peer.requests().size();
  EXPECT_EQ(text(call("sync_now", args(peer, {{"payload", Json::array({1})}}))),
            "error: The local vault document is not a JSON object.");
  EXPECT_EQ(peer.requests().size(), before + 1);  // the GET alone
}

TEST_F(SyncCommands, ABlobThatDoesNotOpenChangesNothingAndUploadsNothing) {
  test::SyncHttpPeer peer(Json{{"folders", {"/dav"}},
                               {"answers", Json::array({Json{{"status", 200}, {"body", "<html>maintenance</html>"}}})}});
  unlock_with(kMaster, doc(1, 1));
  std::string local = vault_text();
  EXPECT_EQ(text(call("sync_pull", args(peer))), "error: " + kPullSentence);
  store_remote(peer, doc(5, 5), kOther);
  EXPECT_EQ(text(call("sync_pull", args(peer))), "error: " + kPullSentence);
  EXPECT_EQ(text(call("sync_now", args(peer, {{"payload", doc(1, 1)}}))), "error: " + kMismatch);
  EXPECT_EQ(vault_text(), local);
  EXPECT_EQ(peer.lines(), (std::vector<std::string>{"GET /dav/halvaran-vault.enc", "PUT /dav/halvaran-vault.enc",
                                                    "GET /dav/halvaran-vault.enc", "GET /dav/halvaran-vault.enc"}));
}

TEST_F(SyncCommands, PullAdoptAndBootstrapStoreTheRemoteDocument) {
  test::SyncHttpPeer peer(kStoreFolders);
  EXPECT_EQ(text(call("sync_bootstrap", args(peer, {{"masterPassword", kMaster}}))), "null");
  EXPECT_EQ(text(call("sync_adopt_remote", args(peer, {{"remotePassword", kOther}}))),
            "error: Vault: The sync server holds no vault to adopt.");
  EXPECT_EQ(vault_text(), "");
  EXPECT_FALSE(master_password());

  Json remote = doc(4, 4, Json::array({session("r", 1)}));
  store_remote(peer, remote, kOther);
  EXPECT_EQ(text(call("sync_adopt_remote", args(peer, {{"remotePassword", kMaster}}))), "error: " + kMismatch);
  EXPECT_EQ(vault_text(), "");
  EXPECT_EQ(text(call("sync_adopt_remote", args(peer, {{"remotePassword", kOther}}))), remote.dump());
  EXPECT_EQ(master_password(), kOther);
  test::run_task(vault_lock(state()));
  EXPECT_EQ(text(call("vault_unlock", {{"masterPassword", kOther}})), remote.dump());

  Json newer = doc(6, 6);
  store_remote(peer, newer, kOther);
  EXPECT_EQ(text(call("sync_pull", args(peer))), newer.dump());
  EXPECT_NE(vault_text(), "");
  test::run_task(vault_lock(state()));
  EXPECT_EQ(text(call("sync_bootstrap", args(peer, {{"masterPassword", kOther}}))), newer.dump());
  EXPECT_EQ(master_password(), kOther);
}

// Sends one call as the shell delivers it; its answer comes through the future.
std::future<std::string> send(App& app, std::string name, Json a) {
  auto promise = std::make_shared<std::promise<std::string>>();
  auto answer = promise->get_future();
  CommandCall call;
  call.name = std::move(name);
  call.args = std::move(a);
  call.reply = [promise](bool ok, OrderedJson v) { promise->set_value(ok ? v.dump() : "error: " + v.get<std::string>()); };
  EXPECT_TRUE(dispatch_command(app, std::move(call)));
  return answer;
}

std::string answer_of(std::future<std::string>& f) {
  EXPECT_EQ(f.wait_for(std::chrono::seconds(180)), std::future_status::ready);
  return f.get();
}

// Sends calls one after another from this thread, as the shell delivers them, and waits
// for every answer.
std::vector<std::string> send_together(App& app, std::vector<std::pair<std::string, Json>> calls) {
  std::vector<std::future<std::string>> answers;
  for (auto& [name, a] : calls) answers.push_back(send(app, name, std::move(a)));
  std::vector<std::string> out;
  for (auto& f : answers) out.push_back(answer_of(f));
  return out;
}

TEST_F(SyncCommands, TwoPassesRunOneAfterTheOtherInArrivalOrder) {
  // The first GET is slow, so without an order the second pass would overtake the first.
  test::SyncHttpPeer peer(Json{{"folders", {"/dav"}}, {"answers", Json::array({Json::object(), Json{{"delay", 1}}})}});
  unlock_with(kMaster, doc(1, 1));
  store_remote(peer, doc(2, 2, Json::array({session("r", 1)})), kMaster);
  Json automatic = doc(3, 3);
  Json click = doc(3, 4, Json::array({session("x", 9)}));
  auto answers = send_together(app_, {{"sync_now", args(peer, {{"payload", automatic}})},
                                      {"sync_now", args(peer, {{"payload", click}})}});
  for (const auto& a : answers) EXPECT_EQ(a.rfind("{\"status\":\"merged\"", 0), 0u) << a;
  auto lines = peer.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"GET /dav/halvaran-vault.enc", "PUT /dav/halvaran-vault.enc",
                                      "GET /dav/halvaran-vault.enc", "PUT /dav/halvaran-vault.enc"}));
  Json stored = remote_document(peer, kMaster);
  std::vector<std::string> ids;
  for (const auto& s : stored["sessions"]) ids.push_back(s["id"]);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "x"), ids.end()) << stored.dump();
}

TEST_F(SyncCommands, APullThatLandsAfterALockOrAPasswordChangeWritesNothing) {
  for (bool change : {false, true}) {
    SCOPED_TRACE(change ? "change" : "lock");
    test::SyncHttpPeer peer(Json{{"folders", {"/dav"}}, {"answers", Json::array({Json::object(), Json{{"delay", 2}}})}});
    unlock_with(kMaster, doc(1, 1));
    store_remote(peer, doc(9, 9), kMaster);
    std::string local = vault_text();
    // The pull has taken the master password once its download reaches the peer; the vault
    // command, on its own line, runs while the peer holds the answer back. Sent at once
    // instead, the command could take the vault first on a busy machine, and the pull would
    // rightly find the remote copy sealed with another password.
    auto pull = send(app_, "sync_pull", args(peer));
    for (int i = 0; i < 2000 && peer.lines().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(peer.lines().size(), 2u);
    Json vault_call = change ? Json{{"oldPassword", kMaster}, {"newPassword", kOther}} : Json::object();
    auto vault = send(app_, change ? "vault_change_password" : "vault_lock", vault_call);
    std::vector<std::string> answers{answer_of(pull), answer_of(vault)};
    EXPECT_EQ(answers[1], "null");
    if (change) {
      EXPECT_EQ(answers[0], "error: Vault: " + std::string(kPasswordChangedDuringSync));
      EXPECT_EQ(master_password(), kOther);
      EXPECT_NE(vault_text(), local);
      test::run_task(vault_lock(state()));
      EXPECT_EQ(text(call("vault_unlock", {{"masterPassword", kOther}})), doc(1, 1).dump());
    } else {
      EXPECT_EQ(answers[0], "error: " + kLocked);
      EXPECT_FALSE(master_password());
      EXPECT_EQ(vault_text(), local);
    }
  }
}

// A vault call and an operation that replaces the local vault, against a peer that holds
// the download back: whichever call arrived later is applied later, and one that answered
// ok is never undone. A vault call sent while the download is under way keeps what it did,
// and the operation writes nothing and says so; one sent before is applied first.
struct TakeOverCase {
  std::string name;
  std::string sync;   // sync_pull, sync_adopt_remote or sync_bootstrap
  std::string vault;  // the vault command
  bool vault_first;   // sent before the sync operation, else once its download is waiting
  std::string sync_answer;     // "remote" for the remote document
  std::string password_after;  // the master password held afterwards; empty: locked
  std::string opens_with;      // the password the vault file then opens with
  std::string holds;           // "backup", "local", "saved" or "remote"
};

void PrintTo(const TakeOverCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kThird = "a third password 3";
const std::string kChanged = "error: Vault: " + std::string(kVaultChangedDuringSync);

class TakeOverOrder : public SyncCommands, public ::testing::WithParamInterface<TakeOverCase> {
 protected:
  const Json backup_ = doc(1, 1, Json::array({session("b", 1)}));
  const Json local_ = doc(2, 2, Json::array({session("l", 2)}));
  const Json saved_ = doc(3, 3, Json::array({session("s", 3)}));
  const Json remote_ = doc(9, 9, Json::array({session("r", 9)}));
};

TEST_P(TakeOverOrder, AVaultCallThatAnsweredOkIsNeverUndone) {
  const auto& c = GetParam();
  test::SyncHttpPeer peer(Json{{"folders", {"/dav"}}, {"answers", Json::array({Json::object(), Json{{"delay", 2}}})}});
  unlock_with(kMaster, backup_);
  unlock_with(kMaster, local_);  // the backup is now the first backup
  // The pull opens with the master password; adopt and bootstrap take the remote one.
  const bool pull = c.sync == "sync_pull";
  store_remote(peer, remote_, pull ? kMaster : kOther);
  Json sync_args = args(peer);
  if (c.sync == "sync_adopt_remote") sync_args["remotePassword"] = kOther;
  if (c.sync == "sync_bootstrap") sync_args["masterPassword"] = kOther;
  Json vault_args = Json::object();
  std::string vault_answer = "null";
  if (c.vault == "vault_save") vault_args = {{"payload", saved_}};
  if (c.vault == "vault_change_password") vault_args = {{"oldPassword", kMaster}, {"newPassword", kThird}};
  if (c.vault == "vault_restore_backup") {
    vault_args = {{"masterPassword", kMaster}};
    vault_answer = backup_.dump();
  }

  std::future<std::string> vault_call, sync_call;
  if (c.vault_first) {
    vault_call = send(app_, c.vault, vault_args);
    sync_call = send(app_, c.sync, sync_args);
  } else {
    sync_call = send(app_, c.sync, sync_args);
    for (int i = 0; i < 2000 && peer.lines().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(peer.lines().size(), 2u);
    vault_call = send(app_, c.vault, vault_args);
  }
  EXPECT_EQ(answer_of(vault_call), vault_answer);
  // A save or a lock does not wait for the download: the peer still holds its answer back.
  if (!c.vault_first && (c.vault == "vault_save" || c.vault == "vault_lock")) {
    EXPECT_EQ(sync_call.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  EXPECT_EQ(answer_of(sync_call), c.sync_answer == "remote" ? remote_.dump() : c.sync_answer);

  EXPECT_EQ(master_password().value_or(""), c.password_after);
  test::run_task(vault_lock(state()));
  const Json& held = c.holds == "backup" ? backup_ : c.holds == "local" ? local_ : c.holds == "saved" ? saved_ : remote_;
  EXPECT_EQ(text(call("vault_unlock", {{"masterPassword", c.opens_with}})), held.dump());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, TakeOverOrder,
    ::testing::Values(
        TakeOverCase{"pull_then_save", "sync_pull", "vault_save", false, kChanged, kMaster, kMaster, "saved"},
        TakeOverCase{"pull_then_restore", "sync_pull", "vault_restore_backup", false, kChanged, kMaster, kMaster, "backup"},
        TakeOverCase{"adopt_then_save", "sync_adopt_remote", "vault_save", false, kChanged, kMaster, kMaster, "saved"},
        TakeOverCase{"adopt_then_lock", "sync_adopt_remote", "vault_lock", false, kChanged, "", kMaster, "local"},
        TakeOverCase{"adopt_then_change", "sync_adopt_remote", "vault_change_password", false, kChanged, kThird, kThird,
                     "local"},
        TakeOverCase{"bootstrap_then_lock", "sync_bootstrap", "vault_lock", false, kChanged, "", kMaster, "local"},
        TakeOverCase{"bootstrap_then_change", "sync_bootstrap", "vault_change_password", false, kChanged, kThird, kThird,
                     "local"},
        TakeOverCase{"bootstrap_then_restore", "sync_bootstrap", "vault_restore_backup", false, kChanged, kMaster, kMaster,
                     "backup"},
        TakeOverCase{"save_then_pull", "sync_pull", "vault_save", true, "remote", kMaster, kMaster, "remote"},
        TakeOverCase{"lock_then_adopt", "sync_adopt_remote", "vault_lock", true, "remote", kOther, kOther, "remote"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace hv
