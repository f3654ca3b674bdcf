#include <gtest/gtest.h>

#include <sys/stat.h>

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

}  // namespace
}  // namespace hv
