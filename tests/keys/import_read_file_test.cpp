// import_read_file: the file's bytes in Base64, the 16 MiB limit on the reported size and on
// the bytes read, and what is not a readable regular file.
#include "keys/keys_test_support.h"

#include <fcntl.h>
#include <unistd.h>

namespace hv {
namespace {

namespace fs = std::filesystem;

using test::KeysApp;

void sized_file(const fs::path& p, off_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(ImportReadFile, ContentsAndSizeLimit) {
  KeysApp app;
  auto dir = test::fresh_dir("import-read");
  test::spit(dir / "empty", "");
  test::spit(dir / "bytes", std::string("\x00\xff\x10hello", 8));
  sized_file(dir / "limit", 16'777'216);
  sized_file(dir / "over", 16'777'217);
  sized_file(dir / "twenty", 20'000'000);

  EXPECT_EQ(app.call("import_read_file", {{"path", (dir / "empty").string()}}).value, "");
  EXPECT_EQ(app.call("import_read_file", {{"path", (dir / "bytes").string()}}).value, "AP8QaGVsbG8=");
  auto limit = app.call("import_read_file", {{"path", (dir / "limit").string()}});
  ASSERT_TRUE(limit.ok) << limit.error();
  EXPECT_EQ(std::string(limit.value).size(), 16'777'216u / 3 * 4 + 4);
  EXPECT_EQ(app.call("import_read_file", {{"path", (dir / "over").string()}}).error(),
            "File is too large (16.0 MB, limit 16 MB)");
  EXPECT_EQ(app.call("import_read_file", {{"path", (dir / "twenty").string()}}).error(),
            "File is too large (19.1 MB, limit 16 MB)");
  fs::remove_all(dir);
}

TEST(ImportReadFile, WhatIsNotARegularFileIsRefused) {
  KeysApp app;
  auto dir = test::fresh_dir("import-special");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Refusal {
    std::string path;
    std::string error;
  };
  const Refusal refusals[] = {
      {dir.string(), "File not readable: Is a directory (os error 21)"},
      {(dir / "missing").string(), "File not readable: No such file or directory (os error 2)"},
      {(dir / "fifo").string(), "File not readable: " + (dir / "fifo").string() + " is not a regular file."},
      // Reports size 0 and never ends.
      {"/dev/zero", "File not readable: /dev/zero is not a regular file."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.path);
    auto a = app.call("import_read_file", {{"path", r.path}});
    EXPECT_EQ(a.error(), r.error);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace hv
