// The private temporary folder and the start-up resets of the drag and edit folders, on a
// scratch temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "lib/private_temp.h"
#include "sftp/staging_folders.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Sets a path's modification time to `when`, to the nanosecond.
void set_mtime(const fs::path& p, Clock::time_point when) {
  // utimensat takes whole seconds and a nanosecond remainder, so the count is split: 1500000000 ns
  // becomes 1 s and 500000000 ns. Times before 1970 would leave a negative remainder, which the
  // call rejects.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  // The flag stamps a symbolic link itself and not its target, which the link test relies on. A
  // failed ASSERT here only leaves this helper; the calling test carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Gives each test an empty folder that stands in for the system's temporary folder. The process id
// and the test name keep parallel runs apart.
class TempFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("hv-staging-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    // A parameterised test's name contains a slash, as in "IsRefusedAndTheResetsDoNothing/Link",
    // so its folder lies one level deeper and the parent has to be made too.
    fs::create_directories(tmp_);
  }
  void TearDown() override { fs::remove_all(tmp_); }
  fs::path tmp_;
};

TEST_F(TempFolders, PrivateFolderIsMadeOwnerOnly) {
  auto dir = private_temp_dir(tmp_);
  ASSERT_TRUE(dir) << dir.error().display();
  EXPECT_EQ(*dir, private_temp_path(tmp_));
  struct stat st {};
  // lstat does not follow links, so a link to a folder would fail the directory check below.
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // A second call uses the same folder.
  EXPECT_TRUE(private_temp_dir(tmp_));
  // Both working folders sit directly in the private folder, and the process id in their names
  // keeps running programs out of each other's files.
  EXPECT_EQ(drag_folder(tmp_).parent_path(), *dir);
  EXPECT_EQ(edit_folder(tmp_).parent_path(), *dir);
  EXPECT_EQ(drag_folder(tmp_).filename(), "halvaran-drag-" + std::to_string(::getpid()));
  EXPECT_EQ(edit_folder(tmp_).filename(), "halvaran-edit-" + std::to_string(::getpid()));
}

// What someone else could have put where the private folder belongs.
enum class Squatter { Link, OtherOwner, GroupReadable, PlainFile };

class UnusablePrivateFolder : public TempFolders, public ::testing::WithParamInterface<Squatter> {};

// Occupies the private folder's place before anything else runs, then checks that the folder is
// refused, that both resets leave the occupant alone and that a second request is refused as well.
TEST_P(UnusablePrivateFolder, IsRefusedAndTheResetsDoNothing) {
  const fs::path place = private_temp_path(tmp_);
  const fs::path elsewhere = tmp_ / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  switch (GetParam()) {
    case Squatter::Link:
      fs::create_directory_symlink(elsewhere, place);
      break;
    case Squatter::OtherOwner:
      fs::create_directory(place);
      ::chmod(place.c_str(), 0700);
      // The mode is already 0700, so ownership is the only thing wrong. Giving a folder away needs
      // root; without it the test stops here.
      ASSERT_EQ(::chown(place.c_str(), 65534, 65534), 0);
      break;
    case Squatter::GroupReadable:
      // create_directory is subject to the umask, so the exact mode is set in a separate step.
      fs::create_directory(place);
      ::chmod(place.c_str(), 0750);
      break;
    case Squatter::PlainFile:
      std::ofstream(place) << "x";
      break;
  }
  auto dir = private_temp_dir(tmp_);
  ASSERT_FALSE(dir);
  // A plain file only has to be refused; the wording of its error is left open.
  if (GetParam() != Squatter::PlainFile) {
    EXPECT_NE(dir.error().display().find("is not a private folder of this user"), std::string::npos)
        << dir.error().display();
  }

  reset_drag_folders(tmp_);
  reset_edit_folder(tmp_);
  EXPECT_TRUE(fs::is_empty(elsewhere));  // nothing was made through the link
  // Only these two cases leave a real folder at the place. The link is covered by the check on its
  // target.
  if (GetParam() == Squatter::OtherOwner || GetParam() == Squatter::GroupReadable) {
    EXPECT_TRUE(fs::is_empty(place));
  }
  // Still refused afterwards: nothing was "repaired" in place.
  EXPECT_FALSE(private_temp_dir(tmp_));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnusablePrivateFolder,
                         ::testing::Values(Squatter::Link, Squatter::OtherOwner, Squatter::GroupReadable,
                                           Squatter::PlainFile),
                         [](const auto& info) {
                           switch (info.param) {
                             case Squatter::Link: return "Link";
                             case Squatter::OtherOwner: return "OtherOwner";
                             case Squatter::GroupReadable: return "GroupReadable";
                             default: return "PlainFile";
                           }
                         });

TEST_F(TempFolders, DragResetRemovesOnlyRealFoldersOlderThanADay) {
  auto home = private_temp_dir(tmp_);
  ASSERT_TRUE(home);
  // The same instant dates the entries and is passed to the reset, so the one-nanosecond boundary
  // below does not depend on how long the test takes.
  const auto now = Clock::now();
  const fs::path own = drag_folder(tmp_);
  fs::create_directories(own / "sub");
  std::ofstream(own / "sub" / "copy.txt") << "x";
  // Stamped last, because creating "sub" sets the folder's modification time to the present.
  set_mtime(own, now - std::chrono::hours(24 * 30));  // never removed by age, only emptied

  struct Entry {
    std::string name;
    std::chrono::nanoseconds age;
    bool folder;
    bool stays;
  };
  // An entry goes only if it is a folder, its name starts with "halvaran-drag-" and its age
  // exceeds 86400 s. Exactly 86400 s stays, one nanosecond more goes, and the bare prefix with no
  // number counts as a match.
  const std::vector<Entry> entries{
      {"halvaran-drag-900001", std::chrono::seconds(86401), true, false},
      {"halvaran-drag-900002", std::chrono::seconds(86400), true, true},
      {"halvaran-drag-900003", std::chrono::seconds(86400) + std::chrono::nanoseconds(1), true, false},
      {"halvaran-drag-900004", -std::chrono::seconds(3600), true, true},  // in the future
      {"halvaran-drag-900005", std::chrono::seconds(86400 * 3), false, true},  // a plain file
      {"halvaran-drag-", std::chrono::seconds(86401), true, false},
      {"halvaran-edit-900006", std::chrono::seconds(86400 * 3), true, true},  // another process's edit folder
      {"halvaran-dra", std::chrono::seconds(86400 * 3), true, true},
  };
  for (const auto& e : entries) {
    auto p = *home / e.name;
    if (e.folder) {
      fs::create_directory(p);
      std::ofstream(p / "inside") << "x";
    } else {
      std::ofstream(p) << "x";
    }
    // Follows the write of "inside", which would otherwise renew the folder's time. A negative age
    // gives a time ahead of now: -3600 s lands one hour in the future.
    set_mtime(p, now - e.age);
  }
  reset_drag_folders(tmp_, now);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(*home / e.name), e.stays) << e.name;
  EXPECT_TRUE(fs::is_directory(own));
  EXPECT_TRUE(fs::is_empty(own));
}

TEST_F(TempFolders, DragResetLooksOnlyInsideThePrivateFolder) {
  // Name and age both qualify for removal; only the location, beside the private folder and not in
  // it, spares it.
  auto old = tmp_ / "halvaran-drag-900010";
  fs::create_directory(old);
  set_mtime(old, Clock::now() - std::chrono::hours(48));
  reset_drag_folders(tmp_);
  EXPECT_TRUE(fs::exists(old));
  // Nothing made the private folder beforehand, so the reset itself creates it along with this
  // process's drag folder.
  EXPECT_TRUE(fs::is_directory(drag_folder(tmp_)));
}

TEST_F(TempFolders, DragResetNeverFollowsALinkToAnOldFolder) {
  auto home = private_temp_dir(tmp_);
  ASSERT_TRUE(home);
  auto target = tmp_ / "precious";
  fs::create_directory(target);
  std::ofstream(target / "keep") << "x";
  auto link = *home / "halvaran-drag-900011";
  fs::create_directory_symlink(target, link);
  // The link has a matching name and is two days old, so its type alone must keep it from being
  // removed.
  set_mtime(link, Clock::now() - std::chrono::hours(48));
  reset_drag_folders(tmp_);
  EXPECT_TRUE(fs::exists(target / "keep"));
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(TempFolders, EditResetEmptiesOnlyThisProcessFolder) {
  auto home = private_temp_dir(tmp_);
  ASSERT_TRUE(home);
  fs::create_directories(edit_folder(tmp_) / "abc" / "deep");
  std::ofstream(edit_folder(tmp_) / "abc" / "file") << "x";
  auto other = *home / "halvaran-edit-900012";
  fs::create_directory(other);
  // Ten days old and still kept: unlike the drag reset, the edit reset does not clear other
  // processes' folders by age.
  set_mtime(other, Clock::now() - std::chrono::hours(24 * 10));
  reset_edit_folder(tmp_);
  EXPECT_TRUE(fs::is_directory(edit_folder(tmp_)));
  EXPECT_TRUE(fs::is_empty(edit_folder(tmp_)));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace hv
