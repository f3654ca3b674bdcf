// Batch upload and download through the dispatcher against a real sshd. Its account is not
// root, so a folder it may not list is refused by the server itself; the test (root) builds
// remote trees in the account's scratch folder and hands them to the account, and keeps its
// local trees in a folder of its own.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/application.h"
#include "fixtures/sshd_fixture.h"
#include "sftp/cancelled_transfers.h"
#include "ssh/actor_login.h"
#include "ssh/ssh_state.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "support/run_task.h"
#include "support/small_tmpfs.h"

using namespace hv;
using namespace hv::test;
namespace fs = std::filesystem;

namespace {

const std::string kId = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Distinct bytes for each file, so a piece landing in the wrong file or at the wrong offset
// shows.
std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return s;
}

// The regular files below `root` by relative path, with their contents.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = slurp(e.path());
  return out;
}

// The names in `dir`, dot files included, for checking that no
// temporary was left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Whether a file holds exactly `bytes`, without printing megabytes when it does not.
::testing::AssertionResult holds(const fs::path& p, const std::string& bytes) {
  auto got = slurp(p);
  if (got == bytes) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << p << " holds " << got.size() << " other bytes in place of " << bytes.size();
}

class TransfersOverSshd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sshd_ = new SshdFixture(); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }

  void SetUp() override {
    shell_ = std::make_shared<RecordingShell>();
    app_.set_handle(shell_);
    conn_ = std::make_shared<SshConnection>();
    conn_->host = sshd_->host();
    conn_->username = sshd_->user();
    conn_->handle = login_actor(*sshd_);
    run_task([](App& a, std::shared_ptr<SshConnection> c) -> Task<int> {
      auto map = co_await a.state<SshState>().connections.write();
      (*map)[kId] = std::move(c);
      co_return 0;
    }(app_, conn_));
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    remote_ = sshd_->scratch_dir() / name;
    fs::create_directory(remote_);
    give_to_account(remote_);
    local_ = fs::temp_directory_path() / ("hv-transfers-sshd-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(local_);
    fs::create_directories(local_);
  }
  void TearDown() override {
    conn_->handle->close();
    std::error_code ec;
    fs::remove_all(remote_, ec);
    fs::remove_all(local_, ec);
  }

  Answer call(const std::string& command, Json args) {
    args["connectionId"] = kId;
    return invoke(app_, command, std::move(args));
  }
  Answer upload(const std::string& id, std::vector<std::string> paths, const fs::path& remote_dir) {
    return call("sftp_upload_batch", {{"transferId", id}, {"localPaths", paths}, {"remoteDir", remote_dir.string()}});
  }
  Answer download_into(const std::string& id, std::vector<std::string> remote_paths, const fs::path& dir) {
    Json items = Json::array();
    for (const auto& p : remote_paths) items.push_back({{"remotePath", p}, {"localPath", ""}});
    return call("sftp_download_batch", {{"transferId", id}, {"items", items}, {"target", {{"dir", dir.string()}}}});
  }
  std::vector<OrderedJson> progress() {
    std::vector<OrderedJson> out;
    for (auto& e : shell_->events_named("sftp://progress")) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> failures() {
    auto events = progress();
    if (events.empty() || !events.back()["done"].get<bool>()) return {};
    return events.back()["failures"].get<std::vector<std::string>>();
  }

  // Hands a tree to the account (links themselves, not their targets).
  static void give_to_account(const fs::path& p) {
    const auto& acct = sshd_->account();
    ASSERT_EQ(::lchown(p.c_str(), acct.uid, acct.gid), 0) << p;
    if (!fs::is_directory(fs::symlink_status(p))) return;
    for (const auto& e : fs::recursive_directory_iterator(p)) {
      ASSERT_EQ(::lchown(e.path().c_str(), acct.uid, acct.gid), 0) << e.path();
    }
  }

  static SshdFixture* sshd_;
  Application app_;
  std::shared_ptr<RecordingShell> shell_;
  std::shared_ptr<SshConnection> conn_;
  fs::path remote_, local_;
};

SshdFixture* TransfersOverSshd::sshd_ = nullptr;

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// Many files of many sizes, several in flight at once: every byte lands in its own file,
// and the counts of the final event are exact.
TEST_F(TransfersOverSshd, ManyFilesRoundTripWithExactCounts) {
  auto src = local_ / "src";
  std::uint64_t bytes = 0;
  for (unsigned i = 0; i < 90; ++i) {
    auto folder = src / "tree" / ("f" + std::to_string(i % 6));
    fs::create_directories(folder);
    // Empty files, files of a few bytes and files of several requests.
    std::size_t size = i % 10 == 0 ? 0 : (i * 7919u) % 200000u;
    put(folder / ("file" + std::to_string(i)), pattern(size, i));
    bytes += size;
  }
  fs::create_directories(src / "tree" / "empty" / "deeper");
  auto up = upload("u-many", {(src / "tree").string()}, remote_);
  ASSERT_TRUE(up.ok) << up.value.dump();
  EXPECT_EQ(up.value, 90);
  EXPECT_EQ(files_below(remote_ / "tree"), files_below(src / "tree"));
  EXPECT_TRUE(fs::is_directory(remote_ / "tree" / "empty" / "deeper"));
  auto events = progress();
  ASSERT_FALSE(events.empty());
  const auto& last = events.back();
  EXPECT_TRUE(last["done"].get<bool>());
  EXPECT_EQ(last["filesDone"], 90);
  EXPECT_EQ(last["filesTotal"], 90);
  EXPECT_EQ(last["transferred"], bytes);
  EXPECT_EQ(last["total"], bytes);
  EXPECT_EQ(last["skipped"], 0);
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_GE(events[i]["transferred"].get<std::uint64_t>(), events[i - 1]["transferred"].get<std::uint64_t>());
    EXPECT_GE(events[i]["filesDone"].get<std::uint32_t>(), events[i - 1]["filesDone"].get<std::uint32_t>());
    EXPECT_EQ(events[i - 1]["done"], false);
  }

  auto back = local_ / "back";
  fs::create_directories(back);
  auto down = download_into("d-many", {(remote_ / "tree").string()}, back);
  ASSERT_TRUE(down.ok) << down.value.dump();
  EXPECT_EQ(down.value, 90);
  EXPECT_EQ(files_below(back / "tree"), files_below(src / "tree"));
  EXPECT_TRUE(fs::is_directory(back / "tree" / "empty" / "deeper"));
  const auto final_down = progress().back();
  EXPECT_EQ(final_down["filesDone"], 90);
  EXPECT_EQ(final_down["transferred"], bytes);
  EXPECT_EQ(final_down["total"], bytes);
}

// An upload over a longer remote file leaves exactly the new bytes.
TEST_F(TransfersOverSshd, UploadShortensAnExistingRemoteFile) {
  put(local_ / "a.txt", "short");
  put(remote_ / "a.txt", std::string(100000, 'L'));
  give_to_account(remote_);
  auto up = upload("u-short", {(local_ / "a.txt").string()}, remote_);
  ASSERT_TRUE(up.ok) << up.value.dump();
  EXPECT_EQ(up.value, 1);
  EXPECT_EQ(slurp(remote_ / "a.txt"), "short");
}

// A cancel in the middle of a file that replaces an existing one leaves the old file byte
// for byte, with its mode, and no temporary. Both files are large replacements, so
// whichever starts first is the one cut short and the other never starts.
TEST_F(TransfersOverSshd, ACancelledUploadKeepsTheFilesItWouldReplace) {
  std::string old_a, old_b;
  for (int i = 0; i < 700; ++i) old_a += fmt::format("line {} of the old text\n", i);
  old_b = pattern(5000, 3);
  put(remote_ / "a.txt", old_a);
  put(remote_ / "b.bin", old_b);
  give_to_account(remote_);
  ::chmod((remote_ / "a.txt").c_str(), 0640);
  put(local_ / "a.txt", pattern(8 << 20, 1));
  put(local_ / "b.bin", pattern(8 << 20, 2));
  // The first event is the start of the first file; the cancel comes before any byte of it
  // has been read, and takes effect after its first chunk.
  shell_->on_event([](const RecordingShell::Event& e) {
    if (e.name == "sftp://progress") cancel_transfer("u-cancel-over");
  });
  auto up = upload("u-cancel-over", {(local_ / "a.txt").string(), (local_ / "b.bin").string()}, remote_);
  shell_->on_event({});
  ASSERT_FALSE(up.ok);
  EXPECT_EQ(up.error(), "cancelled: stopped on request");
  auto last = progress().back();
  EXPECT_TRUE(last["cancelled"].get<bool>());
  EXPECT_EQ(last["filesDone"], 0);
  ASSERT_EQ(last["failures"].size(), 1u);
  EXPECT_NE(last["failures"][0].get<std::string>().find(": cancelled: stopped on request"), std::string::npos)
      << last["failures"][0];
  EXPECT_TRUE(holds(remote_ / "a.txt", old_a));
  EXPECT_TRUE(holds(remote_ / "b.bin", old_b));
  EXPECT_EQ(names_in(remote_), (std::vector<std::string>{"a.txt", "b.bin"}));
  struct stat st {};
  ASSERT_EQ(::stat((remote_ / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(is_transfer_cancelled("u-cancel-over"));
}

// An upload over an existing file on a remote file system that fills up fails that file
// and leaves the old one whole, with no temporary; one that fits replaces it and keeps its
// mode, owner and group.
TEST_F(TransfersOverSshd, AFullRemoteDiskKeepsTheFileAnUploadWouldReplace) {
  SmallTmpfs small(remote_ / "small", sshd_->account(), 64 * 1024);
  ASSERT_TRUE(small.mounted) << std::strerror(errno);
  const std::string old(16 * 1024, 'o');
  put(small.path / "data.txt", old);
  give_to_account(small.path / "data.txt");
  ::chmod((small.path / "data.txt").c_str(), 0640);
  put(local_ / "data.txt", pattern(200 * 1024, 5));
  auto up = upload("u-full", {(local_ / "data.txt").string()}, small.path);
  ASSERT_TRUE(up.ok) << up.value.dump();
  EXPECT_EQ(up.value, 0);
  auto f = failures();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(starts_with(f[0], "data.txt: I/O error: ")) << f[0];
  EXPECT_TRUE(holds(small.path / "data.txt", old));
  EXPECT_EQ(names_in(small.path), std::vector<std::string>{"data.txt"});

  const auto fits = pattern(20 * 1024, 6);
  put(local_ / "data.txt", fits);
  up = upload("u-fits", {(local_ / "data.txt").string()}, small.path);
  ASSERT_TRUE(up.ok) << up.value.dump();
  EXPECT_EQ(up.value, 1);
  EXPECT_TRUE(holds(small.path / "data.txt", fits));
  EXPECT_EQ(names_in(small.path), std::vector<std::string>{"data.txt"});
  struct stat st {};
  ASSERT_EQ(::stat((small.path / "data.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, sshd_->account().uid);
  EXPECT_EQ(st.st_gid, sshd_->account().gid);
}

// A folder named with a trailing separator is uploaded under its own name; only a path
// without a last component is refused.
TEST_F(TransfersOverSshd, AFolderNamedWithATrailingSlashIsUploaded) {
  fs::create_directories(local_ / "docs" / "sub");
  put(local_ / "docs" / "a.txt", "a");
  put(local_ / "docs" / "sub" / "b.txt", "b");
  const std::string spellings[] = {(local_ / "docs").string() + "/", (local_ / "docs").string() + "//",
                                   (local_ / "docs").string() + "/."};
  for (const auto& path : spellings) {
    SCOPED_TRACE(path);
    auto to = remote_ / fmt::format("to{}", &path - spellings);
    fs::create_directory(to);
    give_to_account(to);
    auto up = upload("u-slash", {path}, to);
    ASSERT_TRUE(up.ok) << up.value.dump();
    EXPECT_EQ(up.value, 2);
    EXPECT_EQ(files_below(to), (std::map<std::string, std::string>{{"docs/a.txt", "a"}, {"docs/sub/b.txt", "b"}}));
  }
  const std::string refused[] = {"/", (local_ / "docs").string() + "/..", "", "./"};
  for (const auto& path : refused) {
    SCOPED_TRACE(path);
    auto up = upload("u-none", {path}, remote_);
    ASSERT_FALSE(up.ok);
    EXPECT_EQ(up.error(), "Cannot upload \"" + path + "\"");
  }
}

// A cancel while many files are under way stops the batch promptly: files not started are
// never touched, no temporary is left, and the final event says it was cancelled.
TEST_F(TransfersOverSshd, CancelDuringManyFilesStopsTheBatch) {
  for (unsigned i = 0; i < 200; ++i) put(remote_ / ("f" + std::to_string(i)), pattern(20000, i));
  give_to_account(remote_);
  shell_->on_event([](const RecordingShell::Event& e) {
    if (e.name == "sftp://progress" && e.payload["filesDone"].get<std::uint32_t>() >= 3) cancel_transfer("d-cancel");
  });
  std::vector<std::string> paths;
  for (unsigned i = 0; i < 200; ++i) paths.push_back((remote_ / ("f" + std::to_string(i))).string());
  auto down = download_into("d-cancel", paths, local_);
  shell_->on_event({});
  ASSERT_FALSE(down.ok);
  EXPECT_EQ(down.error(), "cancelled: stopped on request");
  auto last = progress().back();
  EXPECT_TRUE(last["done"].get<bool>());
  EXPECT_TRUE(last["cancelled"].get<bool>());
  const auto done = last["filesDone"].get<std::uint32_t>();
  EXPECT_LT(done, 200u);
  // Only finished files exist; the ones stopped half-way removed their temporaries.
  std::size_t present = 0;
  for (const auto& e : fs::directory_iterator(local_)) {
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
    ++present;
  }
  EXPECT_EQ(present, done);
  for (const auto& f : last["failures"]) EXPECT_NE(f.get<std::string>().find("cancelled: stopped on request"), std::string::npos) << f;
  EXPECT_FALSE(is_transfer_cancelled("d-cancel"));
}

// FIFOs and endless devices on either side end at once as failure entries; the regular file
// next to them still goes through.
TEST_F(TransfersOverSshd, FifosAndDevicesOnEitherSideAreFailureEntries) {
  ASSERT_EQ(::mkfifo((remote_ / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", remote_ / "zeros");
  put(remote_ / "ok.txt", "fine");
  give_to_account(remote_);
  auto into = local_ / "down";
  fs::create_directories(into);
  auto down = download_into("d-special",
                            {(remote_ / "pipe").string(), "/dev/zero", (remote_ / "zeros").string(),
                             (remote_ / "ok.txt").string()},
                            into);
  ASSERT_TRUE(down.ok) << down.value.dump();
  EXPECT_EQ(down.value, 1);
  EXPECT_EQ(slurp(into / "ok.txt"), "fine");
  auto f = failures();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_TRUE(starts_with(f[0], "pipe: ")) << f[0];
  EXPECT_TRUE(starts_with(f[1], "zero: ")) << f[1];
  EXPECT_TRUE(starts_with(f[2], "zeros: ")) << f[2];
  for (const auto& e : f) EXPECT_NE(e.find("is not a regular file"), std::string::npos) << e;
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(into), fs::directory_iterator{}), std::vector<fs::path>{into / "ok.txt"});

  ASSERT_EQ(::mkfifo((local_ / "pipe").c_str(), 0600), 0);
  put(local_ / "ok.txt", "fine too");
  auto to = remote_ / "up";
  fs::create_directory(to);
  give_to_account(to);
  auto up = upload("u-special", {(local_ / "pipe").string(), "/dev/zero", (local_ / "ok.txt").string()}, to);
  ASSERT_TRUE(up.ok) << up.value.dump();
  EXPECT_EQ(up.value, 1);
  EXPECT_EQ(slurp(to / "ok.txt"), "fine too");
  f = failures();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_TRUE(starts_with(f[0], "pipe: I/O error: ")) << f[0];
  EXPECT_TRUE(starts_with(f[1], "zero: I/O error: ")) << f[1];
  EXPECT_FALSE(fs::exists(to / "pipe"));
  EXPECT_FALSE(fs::exists(to / "zero"));
}

// A tree 70 levels deep, the top folder being level 1, with a file at every level.
TEST_F(TransfersOverSshd, DeepTreesStopAtTheDepthLimit) {
  auto top = local_ / "src" / "d";
  fs::path level = top;
  for (int i = 1; i <= 70; ++i) {
    fs::create_directories(level);
    put(level / "f.txt", std::to_string(i));
    level /= "d";
  }
  auto up = upload("u-deep", {top.string()}, remote_);
  ASSERT_TRUE(up.ok) << up.value.dump();
  // Files of levels 1 to 64; the level-65 folder is made but not entered.
  EXPECT_EQ(up.value, 64);
  EXPECT_EQ(progress().back()["skipped"], 0);
  fs::path remote_level = remote_ / "d";
  for (int i = 1; i <= 64; ++i, remote_level /= "d") ASSERT_EQ(slurp(remote_level / "f.txt"), std::to_string(i)) << i;
  EXPECT_TRUE(fs::is_directory(remote_level));  // level 65
  EXPECT_FALSE(fs::exists(remote_level / "f.txt"));
  EXPECT_FALSE(fs::exists(remote_level / "d"));

  // Put the full depth on the server and bring it down: levels 1 to 64 come back.
  remote_level = remote_ / "d";
  for (int i = 1; i <= 70; ++i, remote_level /= "d") {
    fs::create_directories(remote_level);
    put(remote_level / "f.txt", std::to_string(i));
  }
  give_to_account(remote_ / "d");
  auto back = local_ / "back";
  fs::create_directories(back);
  auto down = download_into("d-deep", {(remote_ / "d").string()}, back);
  ASSERT_TRUE(down.ok) << down.value.dump();
  EXPECT_EQ(down.value, 64);
  EXPECT_EQ(progress().back()["skipped"], 0);
  fs::path local_level = back / "d";
  for (int i = 1; i <= 64; ++i, local_level /= "d") ASSERT_EQ(slurp(local_level / "f.txt"), std::to_string(i)) << i;
  EXPECT_FALSE(fs::exists(local_level));  // level 65
}

// A subfolder the account may not list is one failure entry; the rest of the tree comes down.
TEST_F(TransfersOverSshd, AnUnlistableFolderIsOneFailureEntry) {
  auto tree = remote_ / "t";
  fs::create_directories(tree / "locked");
  fs::create_directories(tree / "open");
  put(tree / "a.txt", "a");
  put(tree / "locked" / "b.txt", "b");
  put(tree / "open" / "c.txt", "c");
  give_to_account(tree);
  fs::permissions(tree / "locked", fs::perms::none);
  auto down = download_into("d-locked", {tree.string()}, local_);
  fs::permissions(tree / "locked", fs::perms::owner_all);
  ASSERT_TRUE(down.ok) << down.value.dump();
  EXPECT_EQ(down.value, 2);
  EXPECT_EQ(slurp(local_ / "t" / "a.txt"), "a");
  EXPECT_EQ(slurp(local_ / "t" / "open" / "c.txt"), "c");
  EXPECT_FALSE(fs::exists(local_ / "t" / "locked" / "b.txt"));
  auto last = progress().back();
  EXPECT_EQ(last["skipped"], 1);
  auto f = failures();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(starts_with(f[0], (tree / "locked").string() + ": Permission denied")) << f[0];
}

// A download onto a small file system that fills up: the file fails, the local file it would
// have replaced is intact and no temporary is left.
TEST_F(TransfersOverSshd, AFullLocalDiskKeepsTheOldFile) {
  auto small = local_ / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  put(small / "keep.bin", "the old content");
  put(remote_ / "big.bin", pattern(1 << 20, 7));
  give_to_account(remote_);
  Json items = {{{"remotePath", (remote_ / "big.bin").string()}, {"localPath", (small / "keep.bin").string()}}};
  auto down = call("sftp_download_batch", {{"transferId", "d-full"}, {"items", items}, {"target", Json::object()}});
  ASSERT_TRUE(down.ok) << down.value.dump();
  EXPECT_EQ(down.value, 0);
  auto f = failures();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(starts_with(f[0], "big.bin: I/O error: ")) << f[0];
  EXPECT_NE(f[0].find("No space left on device"), std::string::npos) << f[0];
  EXPECT_EQ(slurp(small / "keep.bin"), "the old content");
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(small), fs::directory_iterator{}), std::vector<fs::path>{small / "keep.bin"});
}
