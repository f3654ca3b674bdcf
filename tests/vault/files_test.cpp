// The vault's files: the folder, rotation of the two backups, left-over stages, and writes
// cut short or failing at each step.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "vault/vault_files.h"
#include "vault_support.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

// Returns the permission bits without the file type. When stat fails the test fails too, and the
// zeroed struct makes the result 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

using Files = std::map<std::string, std::string>;

// Gives each test a folder and a lock state of its own. The contents written are short words like
// "v1": this layer stores bytes as they come and does not look for a container in them.
class VaultFiles : public ::testing::Test {
 protected:
  // Resolving the path also creates the folder, which has to exist before a test puts files there
  // by hand. An ASSERT that fails here keeps the test body from running.
  void SetUp() override {
    auto path = vault_file_path(*folder_.shell);
    ASSERT_TRUE(path);
    ASSERT_EQ(*path, folder_.vault());
  }
  // The hook is set for the whole process and outlives the test object. Clearing it here covers
  // tests that leave early through a failed ASSERT, whose hook would otherwise hit the writes of
  // the next test.
  void TearDown() override { set_vault_write_hook(nullptr); }

  // write_vault_file wants the held write lock as an argument, so it cannot be called without one.
  // The lock is taken for this call only and released on return. try_write does not wait, so a
  // lock still held elsewhere shows up as a failure.
  AppResult<void> write(std::string_view text, bool keep_backups = true) {
    auto held = state_.unlocked.try_write();
    EXPECT_TRUE(held);
    return write_vault_file(*held, folder_.vault(), as_bytes(text), keep_backups);
  }
  // Every file of the folder with its content, the guard aside.
  std::map<std::string, std::string> files() const {
    // Maps file name to content, with "<folder>" for anything that is not a regular file.
    // Comparing the whole map therefore also proves that no stage or temporary file was left
    // behind.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folder_.dir()))
      out[e.path().filename().string()] = e.is_regular_file() ? test::file_text(e.path()) : "<folder>";
    return out;
  }
  test::VaultFolder folder_;
  VaultState state_;
};

// The mode is checked on the topmost created parent as well as on the folder itself. Then the
// whole tree is deleted and another path looked up, which shows that the folder is created anew at
// each lookup and not remembered as existing.
TEST(VaultFolderTest, CreatedOwnerOnlyWithParentsOnEveryResolve) {
  test::TempDir tmp("halvaran-vault");
  test::RecordingShell shell(tmp / "a" / "b" / "io.quellmar.halvaran", tmp / "t");
  auto dir = app_data_dir(shell);
  ASSERT_TRUE(dir) << dir.error().display();
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  fs::remove_all(tmp / "a");
  auto guard = guard_file_path(shell);  // a lookup that only serves to read
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->filename(), "vault.guard.json");
  EXPECT_TRUE(fs::is_directory(tmp / "a" / "b" / "io.quellmar.halvaran"));
}

// An empty path from the shell means that the folder is unknown, which is a Vault error. A folder
// that is known but cannot be created is an Io error.
TEST(VaultFolderTest, UnknownOrUncreatableFolder) {
  test::RecordingShell none{fs::path(), fs::path("/tmp")};
  auto r = vault_file_path(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Vault: App data directory not found: unknown path");
  test::TempDir tmp("halvaran-vault");
  test::write_text_file(tmp / "file", "x");
  // A regular file stands where a parent folder is needed, so creation fails for every user, root
  // included, which removed permissions would not achieve.
  test::RecordingShell blocked(tmp / "file" / "data", tmp / "t");
  auto io = vault_file_path(blocked);
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind(), AppError::Kind::Io);
}

// With each write the vault moves to bak1 and bak1 to bak2, and what was in bak2 is gone. The
// fourth write is the first to drop a version, v1.
TEST_F(VaultFiles, RotationKeepsTheTwoPreviousVersions) {
  const std::vector<Files> expected{
      {{"vault.json.enc", "v1"}},
      {{"vault.json.enc", "v2"}, {"vault.json.enc.bak1", "v1"}},
      {{"vault.json.enc", "v3"}, {"vault.json.enc.bak1", "v2"}, {"vault.json.enc.bak2", "v1"}},
      {{"vault.json.enc", "v4"}, {"vault.json.enc.bak1", "v3"}, {"vault.json.enc.bak2", "v2"}},
  };
  for (std::size_t k = 0; k < expected.size(); ++k) {
    // k counts from 0 and the versions from 1, so row k is the folder after writing v(k+1).
    ASSERT_TRUE(write("v" + std::to_string(k + 1)));
    EXPECT_EQ(files(), expected[k]) << "after write " << k + 1;
  }
  for (auto name : {"vault.json.enc", "vault.json.enc.bak1", "vault.json.enc.bak2"})
    EXPECT_EQ(mode_of(folder_.dir() / name), 0600u) << name;
}

// The backups stay exactly as the third write left them, so v3, which "restored" replaces,
// survives nowhere. The second half shows the same with no vault present: the backups are neither
// used nor moved.
TEST_F(VaultFiles, WithoutBackupsOnlyTheVaultChanges) {
  ASSERT_TRUE(write("v1"));
  ASSERT_TRUE(write("v2"));
  ASSERT_TRUE(write("v3"));
  ASSERT_TRUE(write("restored", false));
  EXPECT_EQ(files(), (Files{{"vault.json.enc", "restored"}, {"vault.json.enc.bak1", "v2"}, {"vault.json.enc.bak2", "v1"}}));
  fs::remove(folder_.vault());
  ASSERT_TRUE(write("fresh", false));
  EXPECT_EQ(files(), (Files{{"vault.json.enc", "fresh"}, {"vault.json.enc.bak1", "v2"}, {"vault.json.enc.bak2", "v1"}}));
}

// The bound of a read is the bound of a write: one byte past it is refused before any step
// (nothing written or rotated, no hook called), and a file at it is written and read back.
TEST_F(VaultFiles, AWriteTakesNoMoreThanAReadWill) {
  ASSERT_TRUE(write("v1"));
  ASSERT_TRUE(write("v2"));
  const Files before = files();
  // The counter is static so that the lambda can reach it without a capture. It is set to 0
  // separately because a static keeps its value when the test is repeated in one process.
  static int steps = 0;
  steps = 0;
  set_vault_write_hook([](VaultWriteStep) {
    ++steps;
    // Returning 0 lets the step go ahead; fail_here further down returns an errno value instead to
    // make a step fail.
    return 0;
  });
  auto refused = write(std::string(kVaultFileLimit + 1, 'o'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            fmt::format("Vault: The sealed vault is {} bytes, more than the 32 MiB a vault file may hold: nothing was "
                        "written.",
                        kVaultFileLimit + 1));
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(files(), before);
  const std::string largest(kVaultFileLimit, 'm');
  // The counting hook is still set here, but it always returns 0 and so does not disturb this
  // write.
  ASSERT_TRUE(write(largest));
  auto read = read_vault_container(folder_.vault());
  ASSERT_TRUE(read) << read.error().display();
  // Compared inside EXPECT_TRUE so that a failure does not print two values as large as the limit.
  // The backup check after it shows that a write of this size rotates like any other.
  EXPECT_TRUE(*read == largest);
  EXPECT_EQ(test::file_text(folder_.sibling("enc.bak1")), "v2");
}

// A stage left by a write that was cut short, and what the next write makes of it.
struct StageCase {
  std::string name;
  Files before;  // stage included
  bool keep_backups;
  Files after;  // after writing "new"
};
// Takes the folder and the write helper from VaultFiles and adds the table parameter.
class LeftOverStage : public VaultFiles, public ::testing::WithParamInterface<StageCase> {};

// Sets the folder up by hand as an interrupted write would leave it, then does one ordinary write.
// That single call both recovers and writes, so each expected map shows the two effects together.
TEST_P(LeftOverStage, IsPutWhereItBelongs) {
  for (const auto& [name, text] : GetParam().before) test::write_text_file(folder_.dir() / name, text, 0600);
  ASSERT_TRUE(write("new", GetParam().keep_backups));
  EXPECT_EQ(files(), GetParam().after);
}

// A stage with the vault's content is dropped. One that differs is the version before the vault
// and first becomes bak1, pushing an existing bak1 to bak2. In committed_not_rotated recovery
// gives bak1 v3 and bak2 v2, then the new write rotates to bak1 v4 and bak2 v3. Recovery happens
// even when the write keeps no backups: without_backups ends with v3 in bak1, and only v4 is lost.
// With no vault but a backup present, the stage is discarded.
INSTANTIATE_TEST_SUITE_P(
    Cases, LeftOverStage,
    ::testing::Values(
        // Cut short before the commit: the stage is a copy of the vault.
        StageCase{"uncommitted",
                  {{"vault.json.enc", "v3"}, {"vault.json.enc.bak1", "v2"}, {"vault.json.enc.bak2", "v1"}, {"vault.json.enc.stage", "v3"}},
                  true,
                  {{"vault.json.enc", "new"}, {"vault.json.enc.bak1", "v3"}, {"vault.json.enc.bak2", "v2"}}},
        // Committed, rotation not begun: the stage holds the version before the vault.
        StageCase{"committed_not_rotated",
                  {{"vault.json.enc", "v4"}, {"vault.json.enc.bak1", "v2"}, {"vault.json.enc.bak2", "v1"}, {"vault.json.enc.stage", "v3"}},
                  true,
                  {{"vault.json.enc", "new"}, {"vault.json.enc.bak1", "v4"}, {"vault.json.enc.bak2", "v3"}}},
        // Committed, first rotation rename done.
        StageCase{"between_the_renames",
                  {{"vault.json.enc", "v4"}, {"vault.json.enc.bak2", "v2"}, {"vault.json.enc.stage", "v3"}},
                  true,
                  {{"vault.json.enc", "new"}, {"vault.json.enc.bak1", "v4"}, {"vault.json.enc.bak2", "v3"}}},
        StageCase{"without_backups",
                  {{"vault.json.enc", "v4"}, {"vault.json.enc.bak2", "v2"}, {"vault.json.enc.stage", "v3"}},
                  false,
                  {{"vault.json.enc", "new"}, {"vault.json.enc.bak1", "v3"}, {"vault.json.enc.bak2", "v2"}}},
        StageCase{"uncommitted_without_backups",
                  {{"vault.json.enc", "v3"}, {"vault.json.enc.stage", "v3"}},
                  false,
                  {{"vault.json.enc", "new"}}},
        // No vault (it was set aside): kept as the first backup when there is none.
        StageCase{"no_vault_no_backup",
                  {{"vault.json.enc.stage", "v3"}},
                  true,
                  {{"vault.json.enc", "new"}, {"vault.json.enc.bak1", "v3"}}},
        StageCase{"no_vault_with_backup",
                  {{"vault.json.enc.stage", "v3"}, {"vault.json.enc.bak1", "v2"}},
                  true,
                  {{"vault.json.enc", "new"}, {"vault.json.enc.bak1", "v2"}}},
        // A temporary file of a write killed while writing it is overwritten.
        StageCase{"left_over_temporary",
                  {{"vault.json.enc", "v1"}, {"vault.json.enc.tmp" + std::to_string(::getpid()), "half"}},
                  true,
                  {{"vault.json.enc", "new"}, {"vault.json.enc.bak1", "v1"}}},
        // Temporaries of processes that no longer run (no process id reaches 999999999)
        // are removed; one of a running process (1) is its own business.
        StageCase{"temporaries_of_other_processes",
                  {{"vault.json.enc", "v1"},
                   {"vault.json.enc.tmp999999999", "half"},
                   {"vault.guard.json.tmp999999999.0a1b2c", "half"},
                   {"vault.json.enc.tmp1", "being written"},
                   {"vault.json.enc.tmp999999999x", "not a temporary of ours"}},
                  true,
                  {{"vault.json.enc", "new"},
                   {"vault.json.enc.bak1", "v1"},
                   {"vault.json.enc.tmp1", "being written"},
                   {"vault.json.enc.tmp999999999x", "not a temporary of ours"}}}),
    [](const auto& info) { return info.param.name; });

// The write stopped dead before each step in turn, in a child process.
struct CutCase {
  std::string name;
  // The hook is called before the step it names, so Write means that the stage exists but the
  // vault has not been replaced yet.
  VaultWriteStep step;
  // Whether the vault already holds the new version at the moment of the cut.
  bool committed;
};
class CutShort : public VaultFiles, public ::testing::WithParamInterface<CutCase> {};

VaultWriteStep g_cut_at;
// The hook receives nothing but the step, so the place to stop is passed in a global. _exit runs
// no destructors and no exit handlers, which leaves the files much as a killed process would.
// Status 0 reports that the cut was reached.
int cut_here(VaultWriteStep step) {
  if (step == g_cut_at) ::_exit(0);
  return 0;
}

// The step is stored before the fork, so the child inherits it. The hook is set in the child only,
// and the parent's write of v5 runs undisturbed.
TEST_P(CutShort, LosesNoVersion) {
  ASSERT_TRUE(write("v1"));
  ASSERT_TRUE(write("v2"));
  ASSERT_TRUE(write("v3"));
  g_cut_at = GetParam().step;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    set_vault_write_hook(cut_here);
    // The child takes its lock from a state of its own and does not depend on what it inherited
    // from the parent's.
    VaultState state;
    auto held = state.unlocked.try_write();
    (void)write_vault_file(*held, folder_.vault(), as_bytes("v4"), true);
    ::_exit(3);  // not cut short
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The child exits with 3 when its write runs to the end, so a step whose hook is never called
  // fails here and does not pass unnoticed.
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the write was not cut short";

  auto now = files();
  EXPECT_EQ(now["vault.json.enc"], GetParam().committed ? "v4" : "v3");
  // The version it replaced is still on disk, under whatever name.
  bool v3_kept = false;
  for (const auto& [name, text] : now) v3_kept = v3_kept || text == "v3";
  EXPECT_TRUE(v3_kept);

  // The next write tidies up after the cut. Before the commit v4 never existed, and the backups
  // are v3 and v2. After it v4 counts as a full version, and they are v4 and v3.
  ASSERT_TRUE(write("v5"));
  if (GetParam().committed)
    EXPECT_EQ(files(), (Files{{"vault.json.enc", "v5"}, {"vault.json.enc.bak1", "v4"}, {"vault.json.enc.bak2", "v3"}}));
  else
    EXPECT_EQ(files(), (Files{{"vault.json.enc", "v5"}, {"vault.json.enc.bak1", "v3"}, {"vault.json.enc.bak2", "v2"}}));
}

// The rows follow the order in which the steps run. The commit lies between the hook calls for
// Write and RotateFirst, which is where the committed column turns to true.
INSTANTIATE_TEST_SUITE_P(Steps, CutShort,
                         ::testing::Values(CutCase{"before_recovery", VaultWriteStep::Recover, false},
                                           CutCase{"after_recovery", VaultWriteStep::Stage, false},
                                           CutCase{"after_stage", VaultWriteStep::Write, false},
                                           CutCase{"after_commit", VaultWriteStep::RotateFirst, true},
                                           CutCase{"between_rotation_renames", VaultWriteStep::RotateSecond, true},
                                           CutCase{"after_rotation", VaultWriteStep::Done, true}),
                         [](const auto& info) { return info.param.name; });

VaultWriteStep g_fail_at;
// A value other than 0 is taken as the errno of a failed step, so EIO comes back as the system's
// I/O error text.
int fail_here(VaultWriteStep step) { return step == g_fail_at ? EIO : 0; }

TEST_F(VaultFiles, FailedWriteLeavesThePreviousVault) {
  ASSERT_TRUE(write("v1"));
  ASSERT_TRUE(write("v2"));
  const Files before = files();
  // Only the steps up to the commit are listed, as these make the whole write fail. A failure in
  // the rotation is not reported; the test with RotateSecond covers that.
  for (auto step : {VaultWriteStep::Recover, VaultWriteStep::Stage, VaultWriteStep::Write}) {
    g_fail_at = step;
    set_vault_write_hook(fail_here);
    auto r = write("v3");
    set_vault_write_hook(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "I/O error: Input/output error (os error 5)");
    // Equality with the earlier map also means that the failed write removed its own stage and
    // temporary file.
    EXPECT_EQ(files(), before) << static_cast<int>(step);
  }
}

// The temporary name ends in the process id, so the test can occupy it beforehand. The file inside
// keeps the folder from being removed by a plain rmdir. The write has to give up with the vault
// and the backups untouched, and must leave the foreign folder alone.
TEST_F(VaultFiles, FolderInTheTemporaryFilesPlace) {
  ASSERT_TRUE(write("v1"));
  ASSERT_TRUE(write("v2"));
  const Files before = files();
  fs::path tmp = folder_.sibling("enc.tmp" + std::to_string(::getpid()));
  fs::create_directory(tmp);
  test::write_text_file(tmp / "inside", "x");
  auto r = write("v3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
  Files expected = before;
  expected[tmp.filename().string()] = "<folder>";
  EXPECT_EQ(files(), expected);
}

// By the second rename v4 is already committed, so the write reports success. The first rename has
// moved v2 from bak1 to bak2, and v3 stays in the stage because its move to bak1 failed. Writing
// v5 first puts v3 into bak1 and then rotates, which gives bak1 v4 and bak2 v3.
TEST_F(VaultFiles, FailedSecondRotationRenameKeepsTheStage) {
  ASSERT_TRUE(write("v1"));
  ASSERT_TRUE(write("v2"));
  ASSERT_TRUE(write("v3"));
  g_fail_at = VaultWriteStep::RotateSecond;
  set_vault_write_hook(fail_here);
  ASSERT_TRUE(write("v4"));
  set_vault_write_hook(nullptr);
  EXPECT_EQ(files(), (Files{{"vault.json.enc", "v4"}, {"vault.json.enc.bak2", "v2"}, {"vault.json.enc.stage", "v3"}}));
  // The stage can remain on disk for long and holds a full vault version, so it needs the same
  // owner-only mode as the vault.
  EXPECT_EQ(mode_of(folder_.sibling("enc.stage")), 0600u);
  ASSERT_TRUE(write("v5"));
  EXPECT_EQ(files(), (Files{{"vault.json.enc", "v5"}, {"vault.json.enc.bak1", "v4"}, {"vault.json.enc.bak2", "v3"}}));
}

}  // namespace
}  // namespace hv
