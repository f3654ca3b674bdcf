// wg_parse_config and wg_import_file through the dispatcher: the answer's key order, the
// size limit at its edge, files that are not UTF-8 and paths that are not regular files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/application.h"
#include "fixtures/subprocess.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "wg_test_support.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using test::conf;
using test::WantRecord;

// Sends wg_parse_config and wg_import_file through the application's dispatcher and checks the
// answer or the error text. Each test has its own scratch folder, where it writes the files it
// needs before importing them by path. SetUp hands the application its recording shell before the
// first command runs. Parsed records are compared as dumped text, so a changed key order fails
// just as a changed value does.
class WgCommands : public ::testing::Test {
 protected:
  void SetUp() override { app_.set_handle(shell_); }
  test::Answer import(const fs::path& p, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return test::invoke(app_, "wg_import_file", {{"path", p.string()}}, timeout);
  }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before a
  // command reads it.
  void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  // A valid configuration padded with a comment to exactly `size` bytes.
  std::string padded(std::size_t size) {
    std::string text = conf() + "# ";
    // One byte is held back for the final line end. The requested size must exceed the text so
    // far, or the unsigned subtraction wraps and append throws.
    text.append(size - text.size() - 1, 'x');
    return text + "\n";
  }
  std::string too_large(const fs::path& p, std::uint64_t size) {
    return fmt::format("{} is {} bytes. A WireGuard configuration is a few hundred; this is not one.", p.string(), size);
  }

  test::TempDir dir_{"halvaran-wg"};
  std::shared_ptr<test::RecordingShell> shell_ = std::make_shared<test::RecordingShell>();
  Application app_;
};

TEST_F(WgCommands, ParseConfigAnswersTheRecordInFieldOrder) {
  auto a = test::invoke(app_, "wg_parse_config", {{"text", conf("DNS = 10.0.0.1\n", "PersistentKeepalive = 25\n")}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value.dump(), (WantRecord{.persistent_keepalive = "25", .dns = R"(["10.0.0.1"])"}.text()));

  auto bad = test::invoke(app_, "wg_parse_config", {{"text", "[Peer]\n"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error(), "The configuration has no Address in [Interface].");
  // The wrong type is reported as a bad argument, not as a bad configuration.
  bad = test::invoke(app_, "wg_parse_config", {{"text", 7}});
  EXPECT_EQ(bad.error(), "invalid args `text` for command `wg_parse_config`: invalid type: integer `7`, expected a string");
}

TEST_F(WgCommands, ParseConfigHasNoSizeLimit) {
  // About three times what a file may hold: the limit belongs to the import, not to the parser.
  auto a = test::invoke(app_, "wg_parse_config", {{"text", padded(200000)}});
  ASSERT_TRUE(a.ok) << a.value.dump();
}

TEST_F(WgCommands, ImportReadsUpToTheLimit) {
  auto p = dir_ / "exact.conf";
  write(p, padded(65536));
  ASSERT_EQ(fs::file_size(p), 65536u);
  auto a = import(p);
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value.dump(), WantRecord{}.text());

  auto link = dir_ / "link.conf";
  // A link to a regular file is followed and imported like the file itself.
  fs::create_symlink(p, link);
  EXPECT_TRUE(import(link).ok);
}

TEST_F(WgCommands, ImportRefusesOneByteMore) {
  auto p = dir_ / "big.conf";
  write(p, padded(65537));
  auto a = import(p);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(), too_large(p, 65537));
}

TEST_F(WgCommands, ImportRefusesAHugeFileFromItsSize) {
  auto p = dir_ / "sparse.conf";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Extending an empty file leaves a hole, so where sparse files are supported the 8 GiB take next
  // to no disk space. The cast comes before the shift because 8 << 30 overflows an int.
  ASSERT_EQ(::ftruncate(fd, off_t(8) << 30), 0);
  ::close(fd);
  EXPECT_EQ(import(p).error(), too_large(p, std::uint64_t(8) << 30));
}

TEST_F(WgCommands, ImportPassesTheParserSentenceOn) {
  auto p = dir_ / "mtu.conf";
  write(p, conf("MTU = 9000\n"));
  EXPECT_EQ(import(p).error(), "The MTU is 9000; this tunnel takes an MTU from 576 to 2016.");
}

TEST_F(WgCommands, ImportFailures) {
  const std::string not_utf8 = "stream did not contain valid UTF-8";
  struct Case {
    std::string name;
    std::string bytes;  // written to the file
    std::string why;    // after "Cannot read {path}: "
  };
  std::string utf16 = "\xff\xfe";
  // Little-endian UTF-16 after its byte order mark: each ASCII character is followed by a zero
  // byte. The leading 0xff can't occur in UTF-8.
  for (char ch : std::string("[Interface]\n")) utf16 += std::string{ch, '\0'};
  // The second text is split after \xdf because the hex escape would otherwise take in the e that
  // follows. The last one ends two bytes into a three-byte character.
  const Case cases[] = {
      {"utf16.conf", utf16, not_utf8},
      {"cp1252.conf", conf("# Gr\xfc\xdf" "e aus K\xf6ln\n"), not_utf8},
      {"truncated.conf", conf() + "# \xe2\x82", not_utf8},
  };
  for (const auto& c : cases) {
    auto p = dir_ / c.name;
    write(p, c.bytes);
    EXPECT_EQ(import(p).error(), fmt::format("Cannot read {}: {}", p.string(), c.why)) << c.name;
  }
  auto missing = dir_ / "missing.conf";
  EXPECT_EQ(import(missing).error(),
            fmt::format("Cannot read {}: No such file or directory (os error 2)", missing.string()));
  // The loop above has written utf16.conf, so this path leads below a regular file and fails with
  // ENOTDIR instead of ENOENT.
  auto under_file = dir_ / "utf16.conf" / "x";
  EXPECT_EQ(import(under_file).error(), fmt::format("Cannot read {}: Not a directory (os error 20)", under_file.string()));
}

TEST_F(WgCommands, ImportRefusesWhatIsNotARegularFile) {
  auto fifo = dir_ / "fifo.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto folder = dir_ / "folder.conf";
  fs::create_directory(folder);
  // Opening a FIFO that has no writer can block, and /dev/zero never ends, so the command timeout
  // and the elapsed time are both held to five seconds.
  for (const fs::path& p : {fifo, folder, fs::path("/dev/zero"), fs::path("/dev/null")}) {
    auto started = std::chrono::steady_clock::now();
    auto a = import(p, std::chrono::seconds(5));
    EXPECT_EQ(a.error(), fmt::format("Cannot read {}: not a regular file", p.string())) << p;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << p;
  }
  // Nothing exists at this path; just the start of the sentence is compared.
  EXPECT_EQ(import(dir_ / "x").error().rfind("Cannot read ", 0), 0u);
  auto a = test::invoke(app_, "wg_import_file", Json::object());
  EXPECT_EQ(a.error(), "invalid args `path` for command `wg_import_file`: command wg_import_file missing required key path");
}

}  // namespace
}  // namespace hv
