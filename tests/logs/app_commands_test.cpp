// The application-level commands: session-list export and import, install kind, quit.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "app/application.h"
#include "lib/app_commands.h"
#include "lib/fs_util.h"
#include "support/invoke.h"
#include "support/recording_shell.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using test::invoke;

// Gives each test a fresh temporary folder and its own Application wired to a recording shell.
// Commands go through invoke by name with JSON arguments, so argument parsing and error texts are
// tested along with the work itself.
class AppCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/halvaran-app-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    app_.set_handle(shell_);
  }
  void TearDown() override {
    // The overload with an error code keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A file of `size` bytes that takes no disk space.
  fs::path sparse(const std::string& name, std::uint64_t size) {
    fs::path p = dir_ / name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    // Growing the empty file with ftruncate leaves a hole that reads as zero bytes.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return p;
  }
  void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  // The file must be readable: the result is dereferenced directly.
  std::string slurp(const fs::path& p) { return *read_file(p); }
  test::Answer import(const fs::path& p) { return invoke(app_, "sessions_import", {{"sourcePath", p.string()}}); }
  test::Answer export_to(const fs::path& p, const std::string& contents) {
    return invoke(app_, "sessions_export", {{"targetPath", p.string()}, {"contents", contents}});
  }

  fs::path dir_;
  std::shared_ptr<test::RecordingShell> shell_ = std::make_shared<test::RecordingShell>();
  Application app_;
};

// Takes the figure as text, so the rounding under test is compared with fixed digits and not with
// a second calculation.
std::string too_large(std::string_view figure) {
  return fmt::format(
      "Vault: That file is {} MB. A session export is a few kilobytes \u2014 this is almost certainly not one.", figure);
}

TEST_F(AppCommands, ImportSizeLimit) {
  struct C {
    std::uint64_t size;
    const char* figure;  // nullptr: accepted
  };
  // The limit is 8 * 1024 * 1024 = 8'388'608 bytes, inclusive. One byte more is refused although
  // its figure still rounds to 8.0. 8'650'752 is exactly 8.25 MiB and 9'175'040 exactly 8.75, ties
  // that go to the even digits 8.2 and 8.8.
  const C cases[] = {
      {8'388'608, nullptr}, {8'388'609, "8.0"}, {8'650'752, "8.2"}, {9'175'040, "8.8"}, {10'485'760, "10.0"},
  };
  for (const auto& c : cases) {
    auto a = import(sparse("big", c.size));
    if (!c.figure) {
      ASSERT_TRUE(a.ok) << a.error();
      // Zero bytes are valid one-byte UTF-8, so the lossy decoding must leave the length as it
      // was.
      EXPECT_EQ(a.value.get<std::string>().size(), c.size);
    } else {
      EXPECT_EQ(a.error(), too_large(c.figure)) << c.size;
    }
  }
}

TEST(MibFigure, RoundsHalfToEvenOnTheExactValue) {
  // Quarter values are exact ties: 262'144 is 0.25 and gives 0.2, 786'432 is 0.75 and gives 0.8.
  // One byte to either side decides the matter, so 8'650'753 gives 8.3 and 9'175'039 gives 8.7.
  // The largest 64-bit value rounds up to 2^44, which a calculation that adds to the byte count in
  // 64 bits would miss by wrapping round.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0.0"},          {262'144, "0.2"},       {786'432, "0.8"},        {8'388'609, "8.0"},
      {8'650'752, "8.2"},  {8'650'753, "8.3"},     {9'175'040, "8.8"},      {9'175'039, "8.7"},
      {10'485'760, "10.0"}, {1'099'511'627'776, "1048576.0"}, {18'446'744'073'709'551'615ull, "17592186044416.0"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(mib_one_decimal(bytes), want) << bytes;
}

TEST_F(AppCommands, ImportReadsTheWholeFileAsLossyText) {
  write(dir_ / "empty", "");
  EXPECT_EQ(import(dir_ / "empty").value, "");
  // A byte order mark is part of the text and is handed on, not stripped.
  write(dir_ / "bom", "\xEF\xBB\xBF[{\"name\":\"web\"}]");
  EXPECT_EQ(import(dir_ / "bom").value, "\xEF\xBB\xBF[{\"name\":\"web\"}]");
  // C3 opens a two-byte character that "(" cannot continue, so it alone becomes U+FFFD and the
  // bracket survives. FF is never valid in UTF-8 and gets a mark of its own.
  write(dir_ / "bad", "a\xC3(b\xFF");
  EXPECT_EQ(import(dir_ / "bad").value, "a\xEF\xBF\xBD(b\xEF\xBF\xBD");
  fs::create_symlink(dir_ / "bom", dir_ / "link");
  EXPECT_EQ(import(dir_ / "link").value, "\xEF\xBB\xBF[{\"name\":\"web\"}]");
}

TEST_F(AppCommands, ImportFailuresAreIo) {
  EXPECT_EQ(import(dir_ / "missing").error(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(import(dir_).error(), "I/O error: Is a directory (os error 21)");
}

TEST_F(AppCommands, ExportWritesTheTextUnchanged) {
  // The carriage return and the three-byte euro sign would show any newline translation or
  // re-encoding.
  const std::string text = "\xE2\x82\xAC line one\r\nline two";
  fs::path p = dir_ / "sessions.json";
  auto a = export_to(p, text);
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_TRUE(a.value.is_null());
  EXPECT_EQ(slurp(p), text);
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Empty contents are a valid export and leave an empty file, not the former text.
  ASSERT_TRUE(export_to(p, "").ok);
  EXPECT_EQ(slurp(p), "");
  // A replaced export keeps its permissions.
  fs::permissions(p, fs::perms(0644));
  ASSERT_TRUE(export_to(p, "again").ok);
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // One entry in the folder means that three exports in a row left nothing beside the file itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AppCommands, ExportThroughALinkUpdatesItsTarget) {
  fs::path real = dir_ / "real.json", link = dir_ / "link.json";
  write(real, "old");
  fs::create_symlink(real, link);
  ASSERT_TRUE(export_to(link, "new").ok);
  // Renaming a new file over the given path would turn the link into a regular file and leave the
  // real one stale.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(real), "new");
}

TEST_F(AppCommands, ExportIntoAMissingFolderFailsAndCreatesNothing) {
  auto a = export_to(dir_ / "nope" / "s.json", "x");
  EXPECT_EQ(a.error(), "I/O error: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_ / "nope"));
  EXPECT_EQ(export_to(dir_, "x").error(), "I/O error: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_empty(dir_));
}

// A write that fails half-way (here: the file-size limit) leaves the previous export whole.
TEST_F(AppCommands, FailedExportKeepsThePreviousOne) {
  fs::path p = dir_ / "sessions.json";
  ASSERT_TRUE(export_to(p, "previous export").ok);
  // By default SIGXFSZ ends the process. When it is ignored, the write beyond the limit fails with
  // EFBIG, which is the error this test needs.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit is lowered, because an unprivileged process may raise it again up to the
  // hard one.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto a = export_to(p, std::string(100'000, 'x'));
  // The limit holds for the whole process, so it is lifted before the checks, whose own output may
  // go to a file.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(a.error(), "I/O error: File too large (os error 27)");
  EXPECT_EQ(slurp(p), "previous export");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no temporary left
}

TEST_F(AppCommands, InstallKindTellsThisBuildCannotUpdateItself) {
  auto a = invoke(app_, "update_install_kind");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["kind"], "linux-source");
  EXPECT_EQ(a.value["canSelfUpdate"], false);
  ASSERT_TRUE(a.value["note"].is_string());
  EXPECT_NE(a.value["note"].get<std::string>().find("package manager"), std::string::npos);
  // Exactly kind, canSelfUpdate and note: a further key has to be added here too.
  EXPECT_EQ(a.value.size(), 3u);
}

TEST_F(AppCommands, QuitAsksTheShellToExitWithZero) {
  auto a = invoke(app_, "quit_app");
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  EXPECT_EQ(shell_->exit_code(), 0);
}

TEST_F(AppCommands, ArgumentsAreReadByTheirKeys) {
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // reason after the colon is left open. Here the key is missing; below it is present with the
  // wrong type.
  EXPECT_EQ(invoke(app_, "sessions_export", {{"targetPath", "/tmp/x"}}).error().rfind(
                "invalid args `contents` for command `sessions_export`: ", 0),
            0u);
  EXPECT_EQ(invoke(app_, "sessions_import", {{"sourcePath", 5}}).error().rfind(
                "invalid args `sourcePath` for command `sessions_import`: ", 0),
            0u);
}

// Paths that are not regular files answer at once instead of hanging in the open or reading
// without end (a FIFO with no writer, devices that report a size of 0, a folder).
TEST_F(AppCommands, SpecialFilesAreRefusedAtOnceByImportAndLogStart) {
  fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path folder = dir_ / "folder";
  fs::create_directory(folder);
  const fs::path paths[] = {fifo, "/dev/zero", "/dev/urandom", folder};
  for (const auto& p : paths) {
    auto started = std::chrono::steady_clock::now();
    auto imported = invoke(app_, "sessions_import", {{"sourcePath", p.string()}}, std::chrono::seconds(5));
    auto logged = invoke(app_, "log_start",
                         {{"connectionId", "c"}, {"path", p.string()}, {"raw", true}, {"timestamps", false}, {"title", ""}},
                         std::chrono::seconds(5));
    // A folder gets the system's own error text, the others a sentence that names the path.
    std::string sentence = p == folder ? "I/O error: Is a directory (os error 21)"
                                       : "I/O error: " + p.string() + " is not a regular file.";
    EXPECT_EQ(imported.error(), sentence);
    EXPECT_EQ(logged.error(), sentence);
    // Both commands together have two seconds, well under the five passed to each invoke.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << p;
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// An export never replaces what is not a regular file: the thing stays as it was.
TEST_F(AppCommands, ExportOntoWhatIsNotARegularFileIsRefusedAndLeftAlone) {
  fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path socket_path = dir_ / "sock";
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  // Binding is what creates the socket's entry in the folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::path loop = dir_ / "loop";
  // The relative target resolves in the link's own folder, so this link points at itself and can
  // never be resolved.
  fs::create_symlink("loop", loop);
  fs::path dangling = dir_ / "dangling";
  // Opening this path with O_CREAT would create the target, hence the check below that "missing"
  // does not exist.
  fs::create_symlink("missing", dangling);
  fs::path to_device = dir_ / "null";
  // Writing through this link would succeed and silently lose the export.
  fs::create_symlink("/dev/null", to_device);
  fs::path folder = dir_ / "folder";
  fs::create_directory(folder);
  struct Row {
    fs::path path;
    fs::file_type type;  // what the path itself still is afterwards
  };
  const Row rows[] = {{fifo, fs::file_type::fifo},         {socket_path, fs::file_type::socket},
                      {loop, fs::file_type::symlink},      {dangling, fs::file_type::symlink},
                      {to_device, fs::file_type::symlink}, {folder, fs::file_type::directory}};
  for (const auto& r : rows) {
    auto a = export_to(r.path, "[]");
    std::string sentence = r.path == folder ? "I/O error: Is a directory (os error 21)"
                                            : "I/O error: " + r.path.string() + " is not a regular file.";
    EXPECT_EQ(a.error(), sentence) << r.path;
    // symlink_status looks at the path itself; status would follow the links and report their
    // targets.
    EXPECT_EQ(fs::symlink_status(r.path).type(), r.type) << r.path;
  }
  ::close(sock);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  // Only the things made above are there: no temporary was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 6);
}

}  // namespace
}  // namespace hv
