// The vault commands' own behaviours beyond the table: records, backups and set-aside
// files, import and export forms, the lock order mends, and a lock-out across a restart.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <sys/resource.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "commands_support.h"
#include "vault/vault_files.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using test::kMaster;

class VaultCommands : public test::VaultCommandTest {
 protected:
  // Returns the answer unchecked, so callers assert on it. A successful create leaves the vault
  // unlocked, which is why tests can call vault_save straight after it.
  test::Answer create(const std::string& password, const Json& payload) {
    return call("vault_create", {{"masterPassword", password}, {"payload", payload}});
  }
  // Sorted because directory iteration has no defined order, and tests compare the whole list with
  // an expected one.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_.dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A document the page sends with a repeated key is kept as JSON reads it (the last value
// wins), with no trace of the note that lets a record refuse a repeated key.
TEST_F(VaultCommands, SavedDocumentKeepsNoMarkOfARepeatedKey) {
  put_known_vault();
  hold_unlocked();
  // The message goes in as raw text because a Json value built here could not hold a repeated key;
  // only parsing the text brings that case about.
  auto saved = test::invoke_message(
      app_,
      R"({"cmd":"vault_save","args":{"payload":{"a":1,"a":2,"s":[{"id":"x","id":"y"}],"n":{"k":{"z":0,"z":1}}}}})",
      std::chrono::seconds(180));
  ASSERT_EQ(text(saved), "null");
  // The last value wins at each depth: a is 2, the id inside the array is "y" and z is 1. Any
  // extra member left by the parser would show up in this exact comparison.
  EXPECT_EQ(open_file(folder_.vault(), kMaster).dump(), R"({"a":2,"n":{"k":{"z":1}},"s":[{"id":"y"}]})");
}

TEST_F(VaultCommands, StatusRecordAndEverydayFiles) {
  auto fresh = call("vault_status");
  EXPECT_EQ(text(fresh), R"({"exists":false,"lockedFor":0,"failedAttempts":0,"hasBackup":false})");
  EXPECT_EQ(text(call("vault_exists")), "false");
  // Keys come back in byte order whatever order they were given in.
  ASSERT_EQ(text(create(kMaster, Json::parse(R"({"b":{"d":1,"c":2},"a":[]})"))), "null");
  EXPECT_EQ(text(call("vault_exists")), "true");
  ASSERT_EQ(text(call("vault_save", {{"payload", {{"save", 1}}}})), "null");
  auto first = test::file_bytes(folder_.vault());
  ASSERT_EQ(text(call("vault_save", {{"payload", {{"save", 2}}}})), "null");
  auto second = test::file_bytes(folder_.vault());
  // The first 25 bytes are 9 of header and the 16 of salt, which stay the same while the same key
  // is held. The 12 bytes after them must differ between two saves, even though key and salt do
  // not.
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + 25, second.begin()));
  EXPECT_FALSE(std::equal(first.begin() + 25, first.begin() + 37, second.begin() + 25));
  EXPECT_EQ(test::file_bytes(folder_.sibling("enc.bak1")), first);
  // Two saves have pushed the created document to the second backup. Sealing adds 53 bytes to the
  // text: the 25 and 12 compared above and 16 more. The keys were given as b, a and d, c; the size
  // is that of the compact text, here 26 + 53 = 79.
  EXPECT_EQ(test::file_text(folder_.sibling("enc.bak2")).size(), 53 + std::string(R"({"a":[],"b":{"c":2,"d":1}})").size());

  // Locking first makes the following unlock read the document back from disk.
  ASSERT_EQ(text(call("vault_lock")), "null");
  EXPECT_EQ(text(call("vault_unlock", {{"masterPassword", kMaster}})), R"({"save":2})");
  // Create over the vault without asking: the old one is the first backup.
  ASSERT_EQ(text(create("another password", Json::parse(R"({"z":1,"a":{"y":0,"x":1}})"))), "null");
  EXPECT_EQ(test::file_bytes(folder_.sibling("enc.bak1")), second);
  ASSERT_EQ(text(call("vault_lock")), "null");
  EXPECT_EQ(text(call("vault_unlock", {{"masterPassword", "another password"}})), R"({"a":{"x":1,"y":0},"z":1})");

  // No vault but a first backup; a lock-out counting down, then over with the count kept.
  fs::remove(folder_.vault());
  // The failures and the deadline live in the guard, so they are reported even though the vault
  // file is gone. The tolerance of 2 below covers seconds that pass between setting the guard and
  // asking.
  set_guard(Guard{6, unix_now() + 100});
  auto during = call("vault_status").value;
  EXPECT_FALSE(during["exists"].get<bool>());
  EXPECT_TRUE(during["hasBackup"].get<bool>());
  EXPECT_NEAR(during["lockedFor"].get<double>(), 100, 2);
  // A deadline five seconds in the past is answered as 0, not as -5, and the six failures stay
  // until something clears them.
  set_guard(Guard{6, unix_now() - 5});
  EXPECT_EQ(text(call("vault_status")), R"({"exists":false,"lockedFor":0,"failedAttempts":6,"hasBackup":true})");
  for (auto name : names()) {
    if (name == "vault.guard.json" || name.starts_with("vault.json.enc")) {
      EXPECT_EQ(test::file_text(folder_.dir() / name).empty(), false);
    }
    struct stat st {};
    ASSERT_EQ(::stat((folder_.dir() / name).c_str(), &st), 0);
    // The mask keeps the nine permission bits: owner may read and write, group and others nothing.
    // This holds for each file the commands left in the folder, backups and guard included.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// A vault another writer sealed, its keys in any order and one repeated, unlocks to the
// document as JSON reads it, members in byte order at every depth; the key it was opened
// with is the one held for the next save.
TEST_F(VaultCommands, UnlockAnswersAnyWritersDocumentInByteOrder) {
  // Exactly 16 characters, to fill the salt array; the same text is handed to the Python side so
  // that both derive from one salt.
  const std::string salt = "other-writer-s01";
  std::array<std::uint8_t, VaultKey::kSaltSize> salt_bytes{};
  std::copy(salt.begin(), salt.end(), salt_bytes.begin());
  auto key = derive_vault_key(kMaster, salt_bytes);
  ASSERT_TRUE(key);
  // The file is sealed by separate Python code, so a mistake shared by this program's own sealing
  // and opening cannot hide here. The text also has blanks around it, which must not stop it from
  // being read.
  test::python_seal(to_hex(key->key), salt,
                    R"( {"z":[{"b":1,"a":{"d":0,"c":[]}}],"id":"x","A":null,"id":"y"} )", folder_.vault());
  EXPECT_EQ(text(call("vault_unlock", {{"masterPassword", kMaster}})),
            R"({"A":null,"id":"y","z":[{"a":{"c":[],"d":0},"b":1}]})");
  EXPECT_EQ(guard(), Guard{});
  ASSERT_EQ(text(call("vault_save", {{"payload", {{"saved", true}}}})), "null");
  auto saved = test::file_bytes(folder_.vault());
  // The salt sits after 9 header bytes. Finding the other writer's salt after a save shows that
  // the key derived at unlock was used again, rather than a new one being made from the password.
  EXPECT_TRUE(std::equal(salt.begin(), salt.end(), saved.begin() + 9));
  EXPECT_EQ(open_file(folder_.vault(), kMaster).dump(), R"({"saved":true})");
}

// Replacing the vault from outside the commands must leave the same state as a command would: the
// new password held, the three failures cleared and the file sealed. The later save passes no
// password, so it works only if the matching key is held too.
TEST_F(VaultCommands, ServicesForSync) {
  EXPECT_FALSE(master_password());
  set_guard(Guard{3, 0});
  auto r = test::run_task(replace_local_vault(*folder_.shell, state(), "pulled password", Json{{"k", 1}}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(master_password(), "pulled password");
  EXPECT_EQ(guard(), Guard{});
  EXPECT_EQ(open_file(folder_.vault(), "pulled password"), (Json{{"k", 1}}));
  ASSERT_EQ(text(call("vault_save", {{"payload", 2}})), "null");
  EXPECT_EQ(open_file(folder_.vault(), "pulled password"), Json(2));
}

// A backup that does not open is passed over, not treated as the end of the search. After the
// three writes the vault holds v 3 and bak1 holds v 2, both under the other password, and bak2
// holds v 1 under kMaster. Restoring with kMaster must therefore skip bak1 and take bak2.
TEST_F(VaultCommands, RestoreTakesTheNewestBackupThatOpensAndKeepsTheVaultItReplaces) {
  // Versions under two passwords: bak2 under kMaster, bak1 under another one.
  ASSERT_EQ(text(create(kMaster, {{"v", 1}})), "null");
  ASSERT_EQ(text(create("other password", {{"v", 2}})), "null");
  ASSERT_EQ(text(call("vault_save", {{"payload", {{"v", 3}}}})), "null");
  const auto vault = test::file_text(folder_.vault());
  const auto bak1 = test::file_text(folder_.sibling("enc.bak1"));
  const auto bak2 = test::file_text(folder_.sibling("enc.bak2"));
  set_guard(Guard{2, 0});

  EXPECT_EQ(text(call("vault_restore_backup", {{"masterPassword", kMaster}})), R"({"v":1})");
  // The backup's bytes are copied as they are, not sealed again, and the two backups are neither
  // rotated nor consumed, so another restore can still choose between them.
  EXPECT_EQ(test::file_text(folder_.vault()), bak2);
  EXPECT_EQ(test::file_text(folder_.sibling("enc.bak1")), bak1);
  EXPECT_EQ(test::file_text(folder_.sibling("enc.bak2")), bak2);
  // Skipping bak1 on the way is not a failed attempt: the restore succeeded as a whole and clears
  // the two earlier failures.
  EXPECT_EQ(guard(), Guard{});
  EXPECT_EQ(master_password(), kMaster);
  // The vault it replaced is set aside, not lost.
  std::vector<std::string> aside;
  for (auto n : names())
    if (n.starts_with("vault.json.enc.unreadable-")) aside.push_back(n);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::file_text(folder_.dir() / aside[0]), vault);

  // Restoring the vault it already equals sets nothing aside.
  EXPECT_EQ(text(call("vault_restore_backup", {{"masterPassword", "other password"}})), R"({"v":2})");
  // The vault held bak2's bytes until now and differs from bak1, so it was set aside as well and
  // the count becomes 2. Only the third restore finds the vault already equal to its backup and
  // leaves the count there.
  EXPECT_EQ(test::file_text(folder_.vault()), bak1);
  std::size_t count = 0;
  for (auto n : names()) count += n.starts_with("vault.json.enc.unreadable-");
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(text(call("vault_restore_backup", {{"masterPassword", "other password"}})), R"({"v":2})");
  count = 0;
  for (auto n : names()) count += n.starts_with("vault.json.enc.unreadable-");
  EXPECT_EQ(count, 2u);
}

// Checking the lock-out and counting the failure must happen as one step. If they were separate,
// more than five of the eight calls could pass the check before the fifth failure was recorded.
TEST_F(VaultCommands, RestoresStartedTogetherCountExactly) {
  std::vector<std::future<test::Answer>> running;
  for (int i = 0; i < 8; ++i)
    running.push_back(std::async(std::launch::async, [this] {
      return call("vault_restore_backup", {{"masterPassword", "wrong"}});
    }));
  int no_backup = 0, refused = 0;
  for (auto& f : running) {
    auto a = f.get();
    if (a.error() == "Vault: No backup could be opened with this password") ++no_backup;
    else if (a.error().starts_with("Vault: Too many failed attempts. Please wait ")) ++refused;
    else ADD_FAILURE() << text(a);
  }
  // The first five attempts fail and are counted; the fifth starts the lock-out, so the other
  // three are refused without adding to the count, which stays at 5.
  EXPECT_EQ(no_backup, 5);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(guard().failed, 5u);
  // The fifth failure sets a deadline 30 seconds ahead. The clock is read a little later here,
  // hence the tolerance of 2.
  EXPECT_NEAR(static_cast<double>(guard().locked_until), static_cast<double>(unix_now() + 30), 2);
}

// After one create and two saves the vault holds v 3, bak1 v 2 and bak2 v 1. A reset renames all
// three, and a second reset in the same second would want the same names, so this checks that a
// rename never lands on an existing file.
TEST_F(VaultCommands, ResetsWithinOneSecondKeepEverySetAsideFile) {
  ASSERT_EQ(text(create(kMaster, {{"v", 1}})), "null");
  ASSERT_EQ(text(call("vault_save", {{"payload", {{"v", 2}}}})), "null");
  ASSERT_EQ(text(call("vault_save", {{"payload", {{"v", 3}}}})), "null");
  set_guard(Guard{4, 0});
  auto first = call("vault_reset");
  ASSERT_TRUE(first.ok) << text(first);
  const std::string path = first.value.get<std::string>();
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("vault.json.enc.unreadable-"));
  // The digits after the last dash are the time the names carry. One value is shared by the vault
  // and its backups, so the list below can be built from the answered path alone.
  std::string seconds = path.substr(path.rfind('-') + 1);
  EXPECT_EQ(names(), (std::vector<std::string>{"vault.guard.json", "vault.json.enc.bak1.unreadable-" + seconds,
                                               "vault.json.enc.bak2.unreadable-" + seconds,
                                               "vault.json.enc.unreadable-" + seconds}));
  EXPECT_EQ(guard(), Guard{});
  EXPECT_FALSE(master_password());
  // The answer is the new place of the vault itself, not of a backup, and the file still opens
  // with the old password.
  EXPECT_EQ(open_file(path, kMaster), (Json{{"v", 3}}));

  // Taken names get a suffix instead of being replaced.
  ASSERT_EQ(text(create(kMaster, {{"v", 4}})), "null");
  ASSERT_EQ(text(call("vault_save", {{"payload", {{"v", 5}}}})), "null");
  set_guard(Guard{0, 0});
  auto second = call("vault_reset");
  ASSERT_TRUE(second.ok);
  std::size_t files = 0;
  for (auto n : names()) files += n != "vault.guard.json";
  // Whether both resets fall into one second depends on timing. If they do, the suffix must appear
  // and both vaults must survive; if the clock moved on, the names differ anyway and only the
  // count of files below applies.
  if (second.value.get<std::string>() == path + ".1") {
    EXPECT_EQ(open_file(path, kMaster), (Json{{"v", 3}}));
    EXPECT_EQ(open_file(path + ".1", kMaster), (Json{{"v", 5}}));
  }
  EXPECT_EQ(files, 5u);  // three set aside first, then the vault and its one backup
  // With no vault at all, the would-be name is answered.
  auto third = call("vault_reset");
  ASSERT_TRUE(third.ok);
  EXPECT_TRUE(fs::path(third.value.get<std::string>()).filename().string().starts_with("vault.json.enc.unreadable-"));
}

// Either order must end well. If the save comes first, the change has to seal the saved document
// and not one read earlier; if the change comes first, the save has to use the new key. In both
// cases the new password opens the saved text.
TEST_F(VaultCommands, SaveDuringAPasswordChangeIsNotReverted) {
  ASSERT_EQ(text(create(kMaster, {{"v", "before"}})), "null");
  auto change = std::async(std::launch::async, [this] {
    return call("vault_change_password", {{"oldPassword", kMaster}, {"newPassword", "brand new password"}});
  });
  // Gives the change time to get started, so that the save likely arrives in the middle of it. The
  // expectations do not depend on this.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto save = call("vault_save", {{"payload", {{"v", "saved meanwhile"}}}});
  EXPECT_EQ(text(change.get()), "null");
  EXPECT_EQ(text(save), "null");
  EXPECT_EQ(master_password(), "brand new password");
  ASSERT_EQ(text(call("vault_lock")), "null");
  EXPECT_EQ(text(call("vault_unlock", {{"masterPassword", "brand new password"}})), R"({"v":"saved meanwhile"})");
}

TEST_F(VaultCommands, ChangeRotatesAndUnlocksUnderTheNewPassword) {
  ASSERT_EQ(text(create(kMaster, {{"v", 1}})), "null");
  const auto before = test::file_text(folder_.vault());
  ASSERT_EQ(text(call("vault_lock")), "null");
  // The new password is eight two-byte characters, so it just meets the minimum length counted in
  // characters. The vault is locked at this point: the old password comes from the argument, not
  // from the held state.
  ASSERT_EQ(text(call("vault_change_password", {{"oldPassword", kMaster}, {"newPassword", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"}})), "null");
  EXPECT_EQ(master_password(), "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F");
  // A change rotates as a save does, so the first backup is still sealed under the old password
  // and needs that one to open.
  EXPECT_EQ(test::file_text(folder_.sibling("enc.bak1")), before);
  EXPECT_EQ(open_file(folder_.vault(), "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"), (Json{{"v", 1}}));
}

// Sorted keys, an indent of two and characters beyond ASCII left unescaped are the format the
// plain export must match byte for byte. The empty end keeps print from adding a newline.
const char* kPythonPrint = R"(
import json, sys
print(json.dumps(json.loads(sys.stdin.buffer.read().decode('utf-8')), sort_keys=True, indent=2, ensure_ascii=False), end='')
)";

TEST_F(VaultCommands, PlainExportMatchesAnIndependentPrinterAndRoundTrips) {
  // Picks values on which printers tend to differ: empty containers, a character outside the basic
  // plane, a control character, and 18446744073709551615, the largest unsigned 64-bit number,
  // which a signed integer or a double could not carry exactly.
  Json doc = Json::parse(R"({"zeta":[],"b":{},"a":[1,{"y":"\u00e9\u2014\ud83d\udd11","x":"tab\tquote\"back\\ctl\u0001"}],
                            "n":-7,"big":18446744073709551615,"nested":[[],[{}],[[1]]],"t":true,"nul":null})");
  ASSERT_EQ(text(create(kMaster, doc)), "null");
  fs::path target = folder_.tmp.path() / "plain.json";
  // An existing target readable by others: the export must replace its content and also end with
  // mode 0600, not keep 0644.
  test::write_text_file(target, "previous export", 0644);
  ASSERT_EQ(text(call("vault_export", {{"targetPath", target.string()}, {"masterPassword", kMaster}})), "null");
  std::string ours = test::file_text(target);
  test::ProcessOptions o;
  o.stdin_data = doc.dump();
  EXPECT_EQ(ours, test::run_checked({"python3", "-c", kPythonPrint}, o).out);
  EXPECT_TRUE(ours.starts_with("{\n  \"a\": [\n    1,\n"));
  EXPECT_NE(ours.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Comparing the dumps shows that no value changed on the way out and back, including the large
  // number and the escapes.
  EXPECT_EQ(call("vault_import", {{"sourcePath", target.string()}}).value.dump(), doc.dump());
  // Sealed, also under an empty export password.
  for (std::string pw : {"export pw", ""}) {
    fs::path sealed = folder_.tmp.path() / "sealed.enc";
    ASSERT_EQ(text(call("vault_export", {{"targetPath", sealed.string()}, {"masterPassword", kMaster}, {"password", pw}})), "null");
    EXPECT_EQ(call("vault_import", {{"sourcePath", sealed.string()}, {"password", pw}}).value.dump(), doc.dump());
    // Without a password a sealed file is not JSON, and nothing is counted.
    auto plain = call("vault_import", {{"sourcePath", sealed.string()}, {"password", nullptr}});
    EXPECT_TRUE(plain.error().starts_with("Vault: File is neither valid JSON nor an unencrypted vault: ")) << text(plain);
  }
  // Trying to read a sealed file without a password is a format error, not a guess at a password,
  // so neither pass of the loop adds a failure.
  EXPECT_EQ(guard().failed, 0u);
}

TEST_F(VaultCommands, FailedExportLeavesAnExistingTarget) {
  Json big = Json::array();
  // Each entry takes at least 24 bytes, so 300 of them come to over 7200 and the export is sure to
  // run into the 4096 byte limit set below.
  for (int i = 0; i < 300; ++i) big.push_back({{"id", i}, {"host", "host-" + std::to_string(i)}});
  ASSERT_EQ(text(create(kMaster, {{"sessions", big}})), "null");
  fs::path target = folder_.tmp.path() / "export.json";
  test::write_text_file(target, "previous export", 0600);
  EXPECT_EQ(text(call("vault_export", {{"targetPath", target.string()}, {"masterPassword", "wrong"}})),
            "error: Vault: Wrong master password");
  EXPECT_EQ(test::file_text(target), "previous export");
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write returns error 27 instead and the export has to handle it.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be put back without
  // special rights.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto a = call("vault_export", {{"targetPath", target.string()}, {"masterPassword", kMaster}});
  // Limit and handler are restored before the checks, since both apply to the whole process and
  // would affect whatever the tests write next.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(a.error(), "I/O error: File too large (os error 27)");
  EXPECT_EQ(test::file_text(target), "previous export");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.tmp.path()), fs::directory_iterator()), 2);  // the data folder and the export: no temporary left
}

TEST_F(VaultCommands, OwnFilesAreRefusedWhateverTheirPathAndACopyImports) {
  ASSERT_EQ(text(create(kMaster, {{"v", 1}})), "null");
  ASSERT_EQ(text(call("vault_save", {{"payload", {{"v", 2}}}})), "null");
  const std::string refusal = "error: Vault: The app's own vault file cannot be imported.";
  fs::path link = folder_.tmp.path() / "link-to-data";
  fs::create_directory_symlink(folder_.dir(), link);
  fs::path relative = fs::relative(folder_.sibling("enc.bak1"), fs::current_path());
  // The paths reach the app's files through a linked folder, a dot and a relative path. After one
  // save there is no bak2 yet, and the last path, outside the data folder, names no file either,
  // so those two are refused by name without being opened.
  for (const fs::path& p : {link / "vault.json.enc", link / "." / "vault.json.enc.bak1", relative,
                            folder_.sibling("enc.bak2"), folder_.tmp.path() / "elsewhere.enc.unreadable-17"}) {
    EXPECT_EQ(text(call("vault_import", {{"sourcePath", p.string()}, {"password", kMaster}})), refusal) << p;
  }
  EXPECT_EQ(guard().failed, 0u);
  // The same bytes under an ordinary name import normally: it is the place or the name that is
  // refused, not the content. One save after the create makes bak1 the version with v 1.
  fs::path copy = folder_.tmp.path() / "copy-of-bak1";
  fs::copy_file(folder_.sibling("enc.bak1"), copy);
  EXPECT_EQ(text(call("vault_import", {{"sourcePath", copy.string()}, {"password", kMaster}})), R"({"v":1})");
}

TEST_F(VaultCommands, ImportCountsFailuresButASuccessClearsNothing) {
  put_known_vault();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(text(call("vault_unlock", {{"masterPassword", "wrong"}})), "error: Vault: Wrong master password");
  fs::path sealed = folder_.tmp.path() / "known.enc";
  fs::copy_file(folder_.vault(), sealed);
  EXPECT_EQ(text(call("vault_import", {{"sourcePath", sealed.string()}, {"password", kMaster}})),
            R"({"revision":3,"sessions":[{"id":"s1","updatedAt":1}]})");
  // The import opened the file, yet the four failures stay. Otherwise importing a file with a
  // known password would be a way to reset the count between guesses at the vault's own.
  EXPECT_EQ(guard().failed, 4u);
  // A plain file given a password is a failed attempt, here the fifth.
  fs::path plain = folder_.tmp.path() / "plain.json";
  test::write_text_file(plain, "\"just a string\"");
  EXPECT_EQ(text(call("vault_import", {{"sourcePath", plain.string()}, {"password", "x"}})),
            "error: Vault: Wrong master password (5 failed attempts). Further attempts in 30 seconds.");
  // Without a password there is nothing to guess, so a plain import still works while the lock-out
  // that just began is running.
  EXPECT_EQ(text(call("vault_import", {{"sourcePath", plain.string()}})), "\"just a string\"");
  // A bare number with blanks around it is a complete JSON document; an import does not ask for an
  // object.
  test::write_text_file(plain, " 42 \n");
  EXPECT_EQ(text(call("vault_import", {{"sourcePath", plain.string()}})), "42");
}

TEST_F(VaultCommands, ImportSourcesThatAreNotRegularFilesFailBeforeReading) {
  fs::path fifo = folder_.tmp.path() / "pipe";
  // Opening a pipe for reading waits until somebody writes to it, and nobody does here, so the
  // kind of file has to be checked first or the command would hang. Reading /dev/zero would never
  // reach an end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(text(call("vault_import", {{"sourcePath", fifo.string()}})), "error: I/O error: " + fifo.string() + " is not a regular file.");
  EXPECT_EQ(text(call("vault_import", {{"sourcePath", "/dev/zero"}, {"password", "x"}})),
            "error: I/O error: /dev/zero is not a regular file.");
  // The second call carried a password, but it was never tried against anything, so it does not
  // count.
  EXPECT_EQ(guard().failed, 0u);
}

TEST_F(VaultCommands, PasswordsAreWipedFromTheArguments) {
  put_known_vault();
  Json args = {{"masterPassword", kMaster}};
  Args a("vault_unlock", args, false);
  a.wipe_text("masterPassword");
  // The member stays in place with an empty text; only its content is gone.
  EXPECT_EQ(a.raw()["masterPassword"], "");
}

// A web UI that saves on every change without awaiting each answer: 200 saves sent back to
// back end at the last one, with the two before it as the backups, every time.
TEST_F(VaultCommands, SavesSentTogetherAreAppliedInTheOrderTheyArrived) {
  const std::string key_hex = to_hex(test::KnownVault::get().key.key);
  constexpr int kSaves = 200;
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    // Backups of the previous trial would otherwise stand in for ones this trial failed to rotate.
    for (auto ext : {"enc.bak1", "enc.bak2"}) fs::remove(folder_.sibling(ext));
    put_known_vault();
    hold_unlocked();
    std::mutex mu;
    std::condition_variable cv;
    int answered = 0;
    std::vector<std::string> failures;
    for (int n = 1; n <= kSaves; ++n) {
      CommandCall c;
      c.name = "vault_save";
      c.args = {{"payload", {{"n", n}}}};
      // Replies may come from another thread, so the mutex guards the counter and the failures.
      // Notifying while it is held keeps the waiting test from going on, and destroying these
      // locals, in the middle of the call.
      c.reply = [&](bool ok, OrderedJson v) {
        std::lock_guard lk(mu);
        if (!ok) failures.push_back(v.dump());
        ++answered;
        cv.notify_all();
      };
      // Each save is handed over without waiting for the one before, so the order has to be kept
      // behind this call.
      ASSERT_TRUE(dispatch_command(app_, std::move(c)));
    }
    {
      std::unique_lock lk(mu);
      // Waits for all 200 answers before the files are read, and before the variables the replies
      // refer to go out of scope.
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::minutes(5), [&] { return answered == kSaves; }));
    }
    EXPECT_EQ(failures, std::vector<std::string>{});
    // Two saves swapped near the end would show in one of these three files; a swap earlier in the
    // run is no longer visible, as only the last three versions are kept.
    EXPECT_EQ(test::python_open(key_hex, folder_.vault()), R"({"n":200})");
    EXPECT_EQ(test::python_open(key_hex, folder_.sibling("enc.bak1")), R"({"n":199})");
    EXPECT_EQ(test::python_open(key_hex, folder_.sibling("enc.bak2")), R"({"n":198})");
    // One broken trial is enough to report; the remaining ones would repeat the same failure.
    if (HasFailure()) break;
    ASSERT_EQ(text(call("vault_lock")), "null");
  }
}

// Every vault, backup and import file is measured before it is read: one just past the
// bound is refused with a sentence naming it, and no attempt is counted.
struct OversizedCase {
  std::string name;
  std::string oversized;  // "vault", "bak1" or "import"
  std::string command;
  Json args;  // "@" stands for the import file's path
};
// Takes the helpers of VaultCommands and runs the same steps for each command that reads a vault,
// a backup or an import file.
class OversizedFiles : public VaultCommands, public ::testing::WithParamInterface<OversizedCase> {};

TEST_P(OversizedFiles, AreRefusedBeforeReading) {
  ASSERT_EQ(text(create(kMaster, {{"v", 1}})), "null");
  ASSERT_EQ(text(call("vault_save", {{"payload", {{"v", 2}}}})), "null");
  const auto& c = GetParam();
  fs::path file = c.oversized == "vault" ? folder_.vault()
                  : c.oversized == "bak1" ? folder_.sibling("enc.bak1")
                                          : folder_.tmp.path() / "import.json";
  // Emptying the file first and then growing it leaves only zeros. Had the command read it, the
  // answer would be about the password or the format, not the size.
  test::write_text_file(file, "", 0600);
  // One byte past 32 MiB, that is 33554433 bytes; a file of exactly the bound is covered by
  // AVaultAtTheBoundIsRead.
  fs::resize_file(file, kVaultFileLimit + 1);  // sparse: nothing is stored
  Json args = c.args;
  if (args.contains("sourcePath")) args["sourcePath"] = file.string();
  // For the export the placeholder is the target, not the oversized file, which is the vault
  // there. The last check makes sure that this target was not created.
  if (args.contains("targetPath")) args["targetPath"] = (folder_.tmp.path() / "export.json").string();
  EXPECT_EQ(text(call(c.command, args)),
            "error: Vault: " + file.string() + " is larger than 32 MiB, too large for a vault file.");
  EXPECT_EQ(guard().failed, 0u);
  EXPECT_FALSE(fs::exists(folder_.tmp.path() / "export.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Readers, OversizedFiles,
    ::testing::Values(
        OversizedCase{"unlock", "vault", "vault_unlock", {{"masterPassword", kMaster}}},
        OversizedCase{"verify", "vault", "vault_verify_master", {{"password", kMaster}}},
        OversizedCase{"change", "vault", "vault_change_password", {{"oldPassword", kMaster}, {"newPassword", "a new password"}}},
        OversizedCase{"export", "vault", "vault_export", {{"targetPath", "@"}, {"masterPassword", kMaster}}},
        OversizedCase{"restore", "bak1", "vault_restore_backup", {{"masterPassword", kMaster}}},
        OversizedCase{"import_plain", "import", "vault_import", {{"sourcePath", "@"}}},
        OversizedCase{"import_sealed", "import", "vault_import", {{"sourcePath", "@"}, {"password", kMaster}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(VaultCommands, AVaultAtTheBoundIsRead) {
  put_known_vault();
  // The size check lets exactly 33554432 bytes pass, so the file is read and fails when it is
  // opened: the added zeros are not part of what was sealed. The answer about the password thus
  // shows that the bound itself is allowed.
  fs::resize_file(folder_.vault(), kVaultFileLimit);  // the known vault, then zeros up to the bound
  auto a = call("vault_unlock", {{"masterPassword", kMaster}});
  EXPECT_EQ(text(a), "error: Vault: Wrong master password");
}

// A save whose sealed vault would be past the bound every read keeps is refused with
// nothing written or rotated (the bound itself: files_test.cpp).
TEST_F(VaultCommands, ASaveTooLargeToReadBackWritesNothing) {
  ASSERT_EQ(text(create(kMaster, {{"v", 1}})), "null");
  ASSERT_EQ(text(call("vault_save", {{"payload", {{"v", 2}}}})), "null");
  const auto files = names();
  const auto vault = test::file_bytes(folder_.vault());
  const auto bak1 = test::file_bytes(folder_.sibling("enc.bak1"));
  // {"pad":"..."} seals into its text and 63 bytes more.
  Json padded{{"pad", std::string(kVaultFileLimit + 1 - 63, 'x')}};
  EXPECT_EQ(text(call("vault_save", {{"payload", std::move(padded)}})),
            fmt::format("error: Vault: The sealed vault is {} bytes, more than the 32 MiB a vault file may hold: "
                        "nothing was written.",
                        kVaultFileLimit + 1));
  // Two versions exist so far, so a rotation would have created bak2, and an abandoned temporary
  // would show as an extra name.
  EXPECT_EQ(names(), files);
  EXPECT_EQ(test::file_bytes(folder_.vault()), vault);
  EXPECT_EQ(test::file_bytes(folder_.sibling("enc.bak1")), bak1);
  ASSERT_EQ(text(call("vault_lock")), "null");
  EXPECT_EQ(text(call("vault_unlock", {{"masterPassword", kMaster}})), R"({"v":2})");
}

// A lock-out survives a restart of the program: three runs of the test driver on one folder.
std::vector<std::string> run_driver(const fs::path& data_home, const std::string& input) {
  test::ProcessOptions o;
  // Points the program at the test's own data folder, which is also what carries the state from
  // one run to the next.
  o.env["XDG_DATA_HOME"] = data_home.string();
  o.stdin_data = input;
  o.timeout = std::chrono::seconds(120);
  auto r = test::run_checked({HALVARAN_INVOKE}, o);
  std::vector<std::string> lines;
  std::string line;
  for (char c : r.out) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return lines;
}

// A process killed between the commit and the end of its rotation left the version it
// replaced only as the stage, and its temporary: the next start puts the stage back as the
// first backup before any command can look for one, and removes the temporary.
TEST(VaultRestart, StartPutsALeftOverStageBackAndRemovesDeadTemporaries) {
  test::TempDir home("halvaran-vault-home");
  const fs::path dir = home.path() / "io.quellmar.halvaran";
  fs::create_directories(dir);
  // There is a stage but no bak1, the gap a stopped rotation leaves. The contents are short marks
  // rather than sealed vaults, so the clean-up has to go by the names and cannot depend on opening
  // a file.
  const std::vector<std::pair<std::string, std::string>> left{
      {"vault.json.enc", "v4"},
      {"vault.json.enc.stage", "v3"},
      {"vault.json.enc.bak2", "v2"},
      {"vault.json.enc.tmp999999999", "v4"},
      {"vault.guard.json.tmp999999999.0a1b2c", "{}"}};
  for (const auto& [name, content] : left) test::write_text_file(dir / name, content, 0600);
  auto status = run_driver(home.path(), R"({"id":1,"cmd":"vault_status"})" "\n");
  ASSERT_EQ(status, (std::vector<std::string>{
                        R"({"id":1,"ok":{"exists":true,"lockedFor":0,"failedAttempts":0,"hasBackup":true}})"}));
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = test::file_text(e.path());
  // The whole folder is compared: v3 has moved from the stage to bak1, v2 was not pushed out of
  // bak2, and neither the stage nor a temporary remains.
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"vault.json.enc", "v4"}, {"vault.json.enc.bak1", "v3"}, {"vault.json.enc.bak2", "v2"}}));
}

// Create, five wrong unlocks and a final right one run in three processes, so the count and the
// deadline can reach the last one only through the data folder. It has to start within the 30
// seconds the lock-out lasts.
TEST(VaultRestart, LockOutSurvivesARestart) {
  test::TempDir home("halvaran-vault-home");
  auto created = run_driver(home.path(), R"({"id":1,"cmd":"vault_create","args":{"masterPassword":"restart password","payload":{}}})" "\n");
  ASSERT_EQ(created, (std::vector<std::string>{R"({"id":1,"ok":null})"}));
  std::string wrong;
  for (int i = 0; i < 5; ++i)
    wrong += R"({"id":)" + std::to_string(i) + R"(,"cmd":"vault_unlock","args":{"masterPassword":"wrong"}})" "\n";
  auto failed = run_driver(home.path(), wrong);
  ASSERT_EQ(failed.size(), 5u);
  int started = 0;
  // Exactly one answer must announce the lock-out. It is counted over all five, whichever line it
  // is in, so the test does not rely on the order of the answers.
  for (const auto& l : failed) started += l.find("(5 failed attempts)") != std::string::npos;
  EXPECT_EQ(started, 1);
  auto after = run_driver(home.path(), R"({"id":9,"cmd":"vault_unlock","args":{"masterPassword":"restart password"}})" "\n");
  ASSERT_EQ(after.size(), 1u);
  // The password is the right one, so the refusal comes from the lock-out left by the run before.
  EXPECT_NE(after[0].find("Vault: Too many failed attempts. Please wait "), std::string::npos) << after[0];
}

}  // namespace
}  // namespace hv
