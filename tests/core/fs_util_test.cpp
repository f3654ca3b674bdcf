#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <vector>

#include "lib/fs_util.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hv-fs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using AtomicReplace = TempDir;

TEST_F(AtomicReplace, ReplacesContentWithModeAndLeavesNoTemporary) {
  auto target = dir_ / "file.json";
  ASSERT_TRUE(atomic_replace(target, std::string_view("old")));
  ASSERT_TRUE(atomic_replace(target, std::string_view("new content")));
  EXPECT_EQ(*read_file(target), "new content");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(AtomicReplace, FailureKeepsThePreviousFile) {
  auto target = dir_ / "keep";
  ASSERT_TRUE(atomic_replace(target, std::string_view("precious")));
  // A folder in the target's place cannot be renamed over: the write fails after the
  // temporary was written, and what was there stays.
  auto blocked = dir_ / "blocked";
  fs::create_directories(blocked / "inner");
  auto r = atomic_replace(blocked, std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(blocked / "inner"));
  EXPECT_EQ(*read_file(target), "precious");
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2);  // no temporary left behind

  auto missing = atomic_replace(dir_ / "no-such-folder" / "f", std::string_view("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory (os error 2)");
}

TEST(TemporarySiblingName, TheNamePartGivesWayTheRandomPartNever) {
  const std::string longest(255, 'n');
  const std::string euro = std::string(235, 'e') + "\xE2\x82\xAC" + "tail";  // a 3-byte character at 235..237
  struct Case {
    std::string name;
    std::size_t name_max;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"report.pdf", 255, ".report.pdf.0123456789ab.part"},
      {longest, 255, "." + std::string(236, 'n') + ".0123456789ab.part"},
      // The cut falls inside the character, which goes whole.
      {euro, 255, "." + std::string(235, 'e') + ".0123456789ab.part"},
      {std::string(200, 'n'), 143, "." + std::string(124, 'n') + ".0123456789ab.part"},
      {"x", 10, "..0123456789ab.part"},
  };
  for (const auto& c : cases) {
    auto got = temporary_sibling_name(c.name, "0123456789ab", ".part", c.name_max);
    EXPECT_EQ(got, c.expected) << c.name.size() << " bytes";
    if (c.name_max > 19) {
      EXPECT_LE(got.size(), c.name_max);
    }
  }
}

using LongNames = TempDir;

// A name as long as the file system takes is written through a temporary as any other.
TEST_F(LongNames, AFileOfTheLongestNameIsReplacedThroughATemporary) {
  const auto target = dir_ / std::string(255, 'a');
  ASSERT_TRUE(atomic_replace(target, std::string_view("first")));
  EXPECT_EQ(*read_file(target), "first");

  auto file = ReplacingFile::create(target);
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_EQ(file->temporary().parent_path(), dir_);
  const std::string piece = "second";
  ASSERT_TRUE(file->write_at(0, std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size())));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(*read_file(target), "second");
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

using FoldersBelow = TempDir;

// Below a chosen folder no level may be a link, whether it is made or only opened; the
// chosen folder itself may be one.
TEST_F(FoldersBelow, ALinkAtAnyLevelBelowTheRootIsRefused) {
  const auto outside = dir_ / "outside";
  fs::create_directories(outside / "deep");
  fs::create_directories(dir_ / "real" / "a");
  fs::create_directory_symlink(dir_ / "real", dir_ / "root");  // the chosen folder: a link, allowed
  fs::create_directory_symlink(outside, dir_ / "real" / "evil");
  fs::create_directory_symlink(outside, dir_ / "real" / "a" / "evil");
  const auto root = dir_ / "root";
  struct Case {
    fs::path dir;
    std::string refused;  // the level named in the refusal, or empty for success
  };
  const std::vector<Case> cases{
      {root / "a" / "new" / "b", ""},
      {root / "evil", (root / "evil").string()},
      {root / "evil" / "deep", (root / "evil").string()},
      {root / "a" / "evil" / "x", (root / "a" / "evil").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    auto made = open_folder_below(root, c.dir, true);
    if (c.refused.empty()) {
      ASSERT_TRUE(made) << made.error().display();
      EXPECT_TRUE(fs::is_directory(dir_ / "real" / "a" / "new" / "b"));
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().display(),
              "I/O error: " + c.refused + " is a symbolic link, and links below " + root.string() + " are not followed.");
    // A file below such a link is refused the same way, and nothing lands outside.
    auto file = ReplacingFile::create(c.dir / "f.txt", root);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().display(), made.error().display());
  }
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(outside), fs::recursive_directory_iterator{}), 1);
  // The file's own name as a link stays refused, as without a root.
  fs::create_symlink(outside / "target.txt", root / "a" / "link.txt");
  auto file = ReplacingFile::create(root / "a" / "link.txt", root);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().display(), "I/O error: " + (root / "a" / "link.txt").string() + " is not a regular file.");
}

}  // namespace
}  // namespace hv
