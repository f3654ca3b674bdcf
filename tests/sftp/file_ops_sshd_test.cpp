// Remote file operations, delete and delete preview through the dispatcher against a real
// sshd. Its account is not root, so a refusal by permission is the server's own; the test
// (root) builds trees in the account's scratch folder and hands them to the account.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/application.h"
#include "fixtures/sshd_fixture.h"
#include "ssh/actor_login.h"
#include "ssh/ssh_state.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "support/run_task.h"

using namespace hv;
using namespace hv::test;
namespace fs = std::filesystem;

namespace {

// SetUp files the connection under this id, and call() puts the same id into each command's
// arguments.
const std::string kId = "9a7b6c5d-4e3f-4a1b-8c2d-0e1f2a3b4c5d";

// The suite shares one sshd, while each test gets its own Application, its own login and its own
// folder under the scratch folder. The test process prepares files directly on disk, sends
// commands through call(), then looks at the disk again to see what the server really did.
class FileOpsOverSshd : public ::testing::Test {
 protected:
  // GoogleTest runs this once, before any fixture object exists, which is why the server hangs on
  // a static pointer.
  static void SetUpTestSuite() { sshd_ = new SshdFixture(); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }

  void SetUp() override {
    app_.set_handle(std::make_shared<RecordingShell>());
    conn_ = std::make_shared<SshConnection>();
    conn_->host = sshd_->host();
    conn_->username = sshd_->user();
    conn_->handle = login_actor(*sshd_);
    // The connection map is reached by awaiting its write access, so the insertion needs a
    // coroutine. The lambda captures nothing and takes the connection by value: parameters live in
    // the coroutine frame and survive the co_await, which captures in a temporary closure would
    // not do by themselves.
    run_task([](App& a, std::shared_ptr<SshConnection> c) -> Task<int> {
      auto map = co_await a.state<SshState>().connections.write();
      (*map)[kId] = std::move(c);
      co_return 0;
    }(app_, conn_));
    // Test names are unique within a suite, so no two tests here share a folder.
    dir_ = sshd_->scratch_dir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directory(dir_);
    // The folder was just created by root; unless it is handed over, the account could not create
    // or remove entries in it.
    give_to_account(dir_);
  }
  void TearDown() override {
    conn_->handle->close();
    // With an error_code, remove_all reports a failure instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Takes the arguments by value and adds the connection id, so a test spells out just what
  // belongs to the command itself.
  Answer call(const std::string& command, Json args) {
    args["connectionId"] = kId;
    return invoke(app_, command, std::move(args));
  }

  // The names of a folder in the server's order.
  std::vector<std::string> server_order(const fs::path& folder) {
    auto a = call("sftp_list", {{"path", folder.string()}});
    // This has to be EXPECT: the ASSERT macros return without a value, which does not compile in a
    // function returning a vector.
    EXPECT_TRUE(a.ok) << a.value.dump();
    std::vector<std::string> names;
    for (const auto& e : a.value) names.push_back(e["name"]);
    return names;
  }

  // Hands a tree to the account (links themselves, not their targets).
  static void give_to_account(const fs::path& p) {
    const auto& acct = sshd_->account();
    // An ASSERT here leaves this helper but not the test that called it; the test goes on, marked
    // as failed.
    ASSERT_EQ(::lchown(p.c_str(), acct.uid, acct.gid), 0) << p;
    // symlink_status keeps a link passed as p from being taken for a folder. The recursive
    // iterator does not descend through links to folders by default either, so a link inside the
    // tree changes owner without its target being visited through it.
    if (fs::is_directory(fs::symlink_status(p))) {
      for (const auto& e : fs::recursive_directory_iterator(p)) {
        ASSERT_EQ(::lchown(e.path().c_str(), acct.uid, acct.gid), 0) << e.path();
      }
    }
  }

  static void write_file(const fs::path& p, std::size_t bytes, unsigned mode = 0644) {
    // The temporary stream is destroyed at the end of this statement, so the bytes are on disk and
    // the file is closed before its mode is set.
    std::ofstream(p) << std::string(bytes, 'x');
    // The mode is set explicitly because the one given at creation depends on the process's umask.
    fs::permissions(p, fs::perms(mode));
  }

  // The answer as the web UI reads it, keys in the record's order.
  static OrderedJson summary(std::uint64_t files, std::uint64_t dirs, std::uint64_t bytes, bool truncated) {
    // The tests compare dump() texts, so the order of keys matters as much as the values.
    return OrderedJson{{"files", files}, {"directories", dirs}, {"bytes", bytes}, {"truncated", truncated}};
  }

  static SshdFixture* sshd_;
  Application app_;
  std::shared_ptr<SshConnection> conn_;
  fs::path dir_;
};

SshdFixture* FileOpsOverSshd::sshd_ = nullptr;

// Follows links and returns the whole st_mode, file type included: a regular file with mode 0755
// gives 0100755. If stat fails, the zeroed struct makes the result 0 besides the recorded failure.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

}  // namespace

TEST_F(FileOpsOverSshd, RealpathResolvesAgainstTheLoginFolder) {
  fs::create_directory(dir_ / "sub");
  give_to_account(dir_);
  const auto home = sshd_->account().home.string();
  // The test folder as seen from the login folder, needed to write the same place in the "~/"
  // form.
  const auto rel = fs::relative(dir_, sshd_->account().home).string();
  struct Case {
    std::string path;
    bool ok;
    std::string answer;  // the canonical path, or the error
  };
  // The last component may be missing: "~nosuch-user" is created nowhere here and still gets a
  // canonical path. A missing parent is an error, as the last case shows. In the error text the
  // first part names the status code and the second is the server's own message; OpenSSH happens
  // to use the same words for both.
  const Case cases[] = {
      {"", true, home},
      {".", true, home},
      {"~", true, home},
      {"~/", true, home},
      {"~/" + rel + "/sub", true, dir_.string() + "/sub"},
      // Sent unchanged: the server resolves "~nosuch-user" as a name in the login folder.
      {"~nosuch-user", true, home + "/~nosuch-user"},
      {dir_.string() + "//sub/..//sub/./", true, dir_.string() + "/sub"},
      {"/nonexistent-halvaran/x", false, "SFTP error: No such file: No such file"},
  };
  for (const auto& c : cases) {
    auto a = call("sftp_realpath", {{"path", c.path}});
    EXPECT_EQ(a.ok, c.ok) << "\"" << c.path << "\": " << a.value.dump();
    if (c.ok) EXPECT_EQ(a.value, c.answer) << "\"" << c.path << "\"";
    else EXPECT_EQ(a.error(), c.answer) << "\"" << c.path << "\"";
  }
}

TEST_F(FileOpsOverSshd, ChmodReplacesTheLowTwelveBitsOnly) {
  write_file(dir_ / "f", 3, 0644);
  write_file(dir_ / "target", 3, 0600);
  fs::create_symlink("target", dir_ / "link");
  write_file(dir_ / "roots", 3, 0644);
  give_to_account(dir_);
  // This must come after give_to_account, which would otherwise hand the file to the account and
  // let the chmod below succeed.
  ASSERT_EQ(::chown((dir_ / "roots").c_str(), 0, 0), 0);

  // JSON has no octal numbers, so the web side sends decimal: 493 is 0755. Replacing the low
  // twelve bits of 0100644 gives 0100755.
  ASSERT_TRUE(call("sftp_chmod", {{"path", (dir_ / "f").string()}, {"mode", 493}}).ok);
  EXPECT_EQ(mode_of(dir_ / "f"), 0100755u);
  // A folder's type bits in `mode` change nothing about what the entry is.
  ASSERT_TRUE(call("sftp_chmod", {{"path", (dir_ / "f").string()}, {"mode", 0040000 | 02750}}).ok);
  // From 0042750 the low twelve bits, 02750, are taken and joined to the file's own type, 0100000.
  // The set-group-ID bit can stay because the file belongs to the account's group; Linux clears it
  // when an unprivileged caller is not in the file's group.
  EXPECT_EQ(mode_of(dir_ / "f"), 0102750u);
  // Through a link, the target changes.
  ASSERT_TRUE(call("sftp_chmod", {{"path", (dir_ / "link").string()}, {"mode", 0640}}).ok);
  EXPECT_EQ(mode_of(dir_ / "target"), 0100640u);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));

  auto missing = call("sftp_chmod", {{"path", (dir_ / "missing").string()}, {"mode", 0644}});
  EXPECT_EQ(missing.error(), "SFTP error: No such file: No such file");
  auto refused = call("sftp_chmod", {{"path", (dir_ / "roots").string()}, {"mode", 0777}});
  EXPECT_EQ(refused.error(), "SFTP error: Permission denied: Permission denied");
  // The refused request left the mode as it was, so no part of the change was applied.
  EXPECT_EQ(mode_of(dir_ / "roots"), 0100644u);
}

TEST_F(FileOpsOverSshd, MkdirAndRenameAreTheServersToDecide) {
  auto made = call("sftp_mkdir", {{"path", (dir_ / "new").string()}});
  ASSERT_TRUE(made.ok) << made.value.dump();
  EXPECT_EQ(made.value, nullptr);
  EXPECT_TRUE(fs::is_directory(dir_ / "new"));
  // Version 3 of SFTP has no status for a name that already exists, so the server can answer no
  // more precisely than Failure.
  EXPECT_EQ(call("sftp_mkdir", {{"path", (dir_ / "new").string()}}).error(), "SFTP error: Failure: Failure");
  EXPECT_EQ(call("sftp_mkdir", {{"path", (dir_ / "no/parent").string()}}).error(),
            "SFTP error: No such file: No such file");

  write_file(dir_ / "a", 1);
  write_file(dir_ / "b", 2);
  give_to_account(dir_);
  // OpenSSH's plain RENAME refuses to replace an existing name.
  auto onto = call("sftp_rename", {{"from", (dir_ / "a").string()}, {"to", (dir_ / "b").string()}});
  EXPECT_EQ(onto.error(), "SFTP error: Failure: Failure");
  // The sizes 1 and 2 tell the files apart: after the refusal each name still holds its own
  // content.
  EXPECT_EQ(fs::file_size(dir_ / "a"), 1u);
  EXPECT_EQ(fs::file_size(dir_ / "b"), 2u);
  // The target lies in another folder, so rename also moves; "new" must already exist, and the
  // first mkdir above made it.
  auto moved = call("sftp_rename", {{"from", (dir_ / "a").string()}, {"to", (dir_ / "new/a2").string()}});
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_EQ(fs::file_size(dir_ / "new/a2"), 1u);
}

namespace {

// top/{a.txt, sub/{b.bin, deeper/c}, to-sub -> sub, to-outside -> ../outside}, and outside/keep
struct NestedTree {
  fs::path top, outside;
  // What the two links add to a preview's bytes: 3 for "sub" and 10 for "../outside", 13 together.
  std::uint64_t link_bytes = 0;
};

// Everything is created by the test process, so the caller has to run give_to_account afterwards
// before the account can delete any of it.
NestedTree make_nested_tree(const fs::path& dir) {
  NestedTree t{dir / "top", dir / "outside"};
  fs::create_directories(t.top / "sub" / "deeper");
  fs::create_directory(t.outside);
  std::ofstream(t.top / "a.txt") << std::string(10, 'a');
  std::ofstream(t.top / "sub" / "b.bin") << std::string(20, 'b');
  std::ofstream(t.top / "sub" / "deeper" / "c") << std::string(30, 'c');
  std::ofstream(t.outside / "keep") << "k";
  // Relative targets are resolved from the folder holding the link, so both links lead to real
  // folders. A walk that followed them would count sub twice and reach outside/keep.
  fs::create_directory_symlink("sub", t.top / "to-sub");
  fs::create_directory_symlink("../outside", t.top / "to-outside");
  // A link's size in a listing is the length of its target text.
  t.link_bytes = std::string("sub").size() + std::string("../outside").size();
  return t;
}

}  // namespace

TEST_F(FileOpsOverSshd, NestedTreeWithLinksIsCountedAndDeletedWithoutFollowingThem) {
  auto t = make_nested_tree(dir_);
  give_to_account(dir_);
  auto preview = call("sftp_delete_preview", {{"paths", {t.top.string()}}});
  ASSERT_TRUE(preview.ok) << preview.value.dump();
  // Files are a.txt, b.bin, c and the two links, 5; folders are top, sub and deeper, 3. The bytes
  // are 10 + 20 + 30 for the files and 13 for the links, 73.
  EXPECT_EQ(preview.value.dump(), summary(5, 3, 60 + t.link_bytes, false).dump());

  // A folder path ending in "/" gets children without a doubled slash.
  auto deleted = call("sftp_delete", {{"path", t.top.string() + "/"}, {"isDir", true}});
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_EQ(deleted.value, nullptr);
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.top)));
  // The link to-outside was removed as an entry, and the folder it pointed to kept its content.
  EXPECT_TRUE(fs::exists(t.outside / "keep"));
}

TEST_F(FileOpsOverSshd, PreviewEdgeCases) {
  auto t = make_nested_tree(dir_);
  fs::create_directory(dir_ / "closed");
  write_file(dir_ / "closed" / "hidden", 5);
  give_to_account(dir_);
  // A folder the server will not list: counted itself, its contents not.
  ASSERT_EQ(::chown((dir_ / "closed").c_str(), 0, 0), 0);
  fs::permissions(dir_ / "closed", fs::perms(0700));
  const auto a = (t.top / "a.txt").string();
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    OrderedJson want;
  };
  // Selections are added up without looking for overlaps. a.txt given twice is 2 files and 20
  // bytes; sub gives 2 files, 2 folders and 50 bytes, and b.bin selected beside it adds another
  // file and 20 bytes, making 3, 2 and 70. A missing path adds nothing and does not set truncated.
  // A folder that cannot be listed does set it, yet the count goes on to the next selection, so
  // a.txt still adds its 10 bytes.
  const Case cases[] = {
      {"nothing selected", {}, summary(0, 0, 0, false)},
      {"a missing path", {(dir_ / "missing").string()}, summary(0, 0, 0, false)},
      {"a path twice", {a, a}, summary(2, 0, 20, false)},
      {"a folder and a file inside it", {(t.top / "sub").string(), (t.top / "sub" / "b.bin").string()},
       summary(3, 2, 70, false)},
      {"a selected link to a folder is one file", {(t.top / "to-sub").string()}, summary(1, 0, 3, false)},
      {"a folder that cannot be listed", {(dir_ / "closed").string(), a}, summary(1, 1, 10, true)},
  };
  for (const auto& c : cases) {
    auto got = call("sftp_delete_preview", {{"paths", c.paths}});
    ASSERT_TRUE(got.ok) << c.name << ": " << got.value.dump();
    EXPECT_EQ(got.value.dump(), c.want.dump()) << c.name;
  }
  fs::permissions(dir_ / "closed", fs::perms(0755));
}

TEST_F(FileOpsOverSshd, ALargeFolderIsCountedWholeAndTheNextFolderRefused) {
  const auto big = dir_ / "big";
  fs::create_directory(big);
  // Each temporary stream creates an empty file and closes it at once, so the loop does not pile
  // up open descriptors.
  for (int i = 0; i < 25000; ++i) std::ofstream(big / ("f" + std::to_string(i)));
  fs::create_directory(dir_ / "later");
  write_file(dir_ / "later" / "x", 1);
  auto alone = call("sftp_delete_preview", {{"paths", {big.string()}}});
  ASSERT_TRUE(alone.ok) << alone.value.dump();
  // The bound on the count does not cut a folder short: once big is being listed, its 25000
  // entries are counted to the end and truncated stays false.
  EXPECT_EQ(alone.value.dump(), summary(25000, 1, 0, false).dump());
  auto both = call("sftp_delete_preview", {{"paths", {big.string(), (dir_ / "later").string()}}});
  ASSERT_TRUE(both.ok) << both.value.dump();
  // After big the bound is reached. The folder later is still counted itself, hence 2 directories,
  // but it is not listed, so its one-byte file is absent and truncated is true.
  EXPECT_EQ(both.value.dump(), summary(25000, 2, 0, true).dump());
}

TEST_F(FileOpsOverSshd, AChainDeeperThanTheBoundIsCountedToItsLimitAndNotDeleted) {
  // 65 folders below the selected one, each holding a file of one byte.
  const auto top = dir_ / "chain";
  // Index 0 is the selected folder and index 65 the deepest, 66 paths in all.
  std::vector<fs::path> levels{top};
  for (int i = 0; i < 65; ++i) levels.push_back(levels.back() / "d");
  fs::create_directories(levels.back());
  for (const auto& l : levels) write_file(l / "f", 1);
  give_to_account(dir_);

  auto preview = call("sftp_delete_preview", {{"paths", {top.string()}}});
  ASSERT_TRUE(preview.ok) << preview.value.dump();
  // Every folder is counted; the deepest is not listed, so its file is not.
  EXPECT_EQ(preview.value.dump(), summary(65, 66, 65, true).dump());

  std::vector<std::vector<std::string>> orders;
  // The order must be read before the delete, while both entries are still there. The deepest
  // level is left out because the delete does not get to list it.
  for (std::size_t i = 0; i + 1 < levels.size(); ++i) orders.push_back(server_order(levels[i]));
  auto deleted = call("sftp_delete", {{"path", top.string()}, {"isDir", true}});
  // The delete finds the depth on its way down instead of measuring the tree first, so entries it
  // passed before reaching level 65 are already gone.
  EXPECT_EQ(deleted.error(), "Directory nested too deeply (more than 64 levels): " + levels.back().string());
  // Each level's file is gone when the server listed it before the subfolder.
  for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
    // A folder is removed after its contents, and here each one still holds the next, so no level
    // disappears.
    EXPECT_TRUE(fs::is_directory(levels[i]));
    const bool file_first = orders[i].front() == "f";
    EXPECT_EQ(fs::exists(levels[i] / "f"), !file_first) << "level " << i;
  }
  EXPECT_TRUE(fs::exists(levels.back() / "f"));
}

TEST_F(FileOpsOverSshd, WhatIsDirDecidesAndWhatItDoesNot) {
  auto t = make_nested_tree(dir_);
  give_to_account(dir_);
  // A link to a folder, said to be a folder: only the link goes.
  auto link = call("sftp_delete", {{"path", (t.top / "to-sub").string()}, {"isDir", true}});
  ASSERT_TRUE(link.ok) << link.value.dump();
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.top / "to-sub")));
  EXPECT_TRUE(fs::exists(t.top / "sub" / "b.bin"));
  EXPECT_TRUE(fs::exists(t.top / "sub" / "deeper" / "c"));

  auto file_as_dir = call("sftp_delete", {{"path", (t.top / "a.txt").string()}, {"isDir", true}});
  // The path is treated as a folder and the server cannot open it as one. OpenSSH reports "not a
  // directory" with the same status as a missing file, so the text says No such file although
  // a.txt exists.
  EXPECT_EQ(file_as_dir.error(), "SFTP error: No such file: No such file");
  EXPECT_TRUE(fs::exists(t.top / "a.txt"));
  auto dir_as_file = call("sftp_delete", {{"path", (t.top / "sub").string()}, {"isDir", false}});
  // With isDir false the server is asked to remove a plain file, which it refuses for a folder, so
  // the contents of sub are not touched.
  EXPECT_EQ(dir_as_file.error(), "SFTP error: Failure: Failure");
  EXPECT_TRUE(fs::exists(t.top / "sub" / "b.bin"));

  auto file = call("sftp_delete", {{"path", (t.top / "a.txt").string()}, {"isDir", false}});
  ASSERT_TRUE(file.ok) << file.value.dump();
  EXPECT_FALSE(fs::exists(t.top / "a.txt"));
  EXPECT_EQ(call("sftp_delete", {{"path", (t.top / "a.txt").string()}, {"isDir", false}}).error(),
            "SFTP error: No such file: No such file");
}

TEST_F(FileOpsOverSshd, ARefusedRemoveStopsTheDeleteWhereItHappens) {
  // In a sticky folder only an entry's owner may remove it: one file of root's among the
  // account's is refused in the middle of the listing.
  const auto sticky = dir_ / "sticky";
  fs::create_directory(sticky);
  for (int i = 0; i < 9; ++i) write_file(sticky / ("f" + std::to_string(i)), 1);
  give_to_account(dir_);
  // The folder's owner may also remove entries from a sticky folder, so the folder itself must not
  // stay with the account.
  ASSERT_EQ(::chown(sticky.c_str(), 0, 0), 0);
  // Others get read and write access, so the account can list the folder and remove its own files;
  // the sticky bit then protects entries of other owners.
  fs::permissions(sticky, fs::perms(01777));
  auto order = server_order(sticky);
  ASSERT_EQ(order.size(), 9u);
  // The fifth of nine names in listing order, so there are entries both before and after the
  // refusal.
  const std::string refused = order[4];
  ASSERT_EQ(::chown((sticky / refused).c_str(), 0, 0), 0);

  auto deleted = call("sftp_delete", {{"path", sticky.string()}, {"isDir", true}});
  EXPECT_EQ(deleted.error(), "SFTP error: Permission denied: Permission denied");
  // Entries 0 to 3 were removed before the refusal; the refused one and the four after it remain,
  // so the delete neither skips ahead nor undoes anything.
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(fs::exists(sticky / order[i]), i >= 4) << order[i];
  EXPECT_TRUE(fs::is_directory(sticky));
}
