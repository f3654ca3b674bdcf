// The editor's load and save through the dispatcher over a real sshd, with files owned by
// the server's account: the size limit, line ends, modes, the change check, new paths,
// encodings, and the save that never destroys the file it replaces (a full file system,
// owner and group kept, links kept, FIFOs refused at once).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/application.h"
#include "fixtures/sshd_fixture.h"
#include "lib/encoding.h"
#include "ssh/actor_login.h"
#include "ssh/ssh_state.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "support/small_tmpfs.h"

using namespace hv;
using namespace hv::test;
namespace fs = std::filesystem;

namespace {

// Runs the editor's load and save commands, sftp_read_text and sftp_write_text, over a live sshd
// and checks the outcome directly on disk. One server, one application and one login, registered
// under this id, serve the whole suite, while a test works in a folder named after itself. put()
// plants files owned by the server's account, read() and write() send the commands, and slurp(),
// stat_of() and names() inspect the result without going through the server. Because the session
// is shared, a command that blocked it would hold up the tests after it. Giving files to other
// accounts needs root rights.
constexpr const char* kConnectionId = "7d3e2c1b-4a5f-4e6d-8c7b-9a0b1c2d3e4f";

class EditorOverSshd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sshd_ = new SshdFixture();
    app_ = new Application();
    app_->set_handle(std::make_shared<RecordingShell>());
    auto conn = std::make_shared<SshConnection>();
    conn->host = sshd_->host();
    conn->username = sshd_->user();
    conn->handle = login_actor(*sshd_);
    conn->has_shell = true;
    conn_ = new std::shared_ptr<SshConnection>(conn);
    // The lambda captures nothing and takes its inputs as parameters, which the coroutine keeps in
    // its own frame; captures would live in the temporary closure instead. The write guard is held
    // until the coroutine ends.
    run_task([](App& a, std::shared_ptr<SshConnection> c) -> Task<int> {
      auto map = co_await a.state<SshState>().connections.write();
      (*map)[kConnectionId] = std::move(c);
      co_return 0;
    }(*app_, conn));
  }
  // Undoes the set-up in reverse: the session is closed while the server still runs, and the
  // server goes last.
  static void TearDownTestSuite() {
    (*conn_)->handle->close();
    delete conn_;
    delete app_;
    delete sshd_;
  }

  void SetUp() override {
    dir_ = sshd_->scratch_dir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    own(dir_);
  }

  const TestAccount& account() const { return sshd_->account(); }
  // gid_t(-1) stands for the account's own group, so passing 0 really means group 0. lchown
  // changes a link itself rather than its target.
  void own(const fs::path& p, gid_t gid = gid_t(-1)) const {
    ASSERT_EQ(::lchown(p.c_str(), account().uid, gid == gid_t(-1) ? account().gid : gid), 0) << p;
  }
  // A file of the server's account.
  std::string put(const std::string& name, std::string_view bytes, unsigned mode = 0644) const {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    // The owner is changed before the mode is set, because a chown can clear the set-user-id bit
    // and 04755 would then end up as 0755.
    own(p);
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // lstat describes a link itself, not its target. The structure starts out zeroed, so a path that
  // does not exist yields zeros.
  static struct stat stat_of(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
  }
  // Sorted because directory iteration has no fixed order. Hidden names are included, so a
  // leftover temporary shows up in the comparison.
  std::vector<std::string> names(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  static Answer read(const std::string& path) {
    return invoke(*app_, "sftp_read_text", {{"connectionId", kConnectionId}, {"path", path}});
  }
  // By default the text goes out as UTF-8 with its line ends untouched, and an expected time of 0
  // switches the change check off.
  static Answer write(const std::string& path, const std::string& content, bool crlf = false,
                      std::uint64_t expected = 0, const std::string& encoding = "utf-8") {
    return invoke(*app_, "sftp_write_text",
                  {{"connectionId", kConnectionId},
                   {"path", path},
                   {"content", content},
                   {"crlf", crlf},
                   {"expectedModified", expected},
                   {"encoding", encoding}});
  }

  static inline SshdFixture* sshd_ = nullptr;
  static inline Application* app_ = nullptr;
  static inline std::shared_ptr<SshConnection>* conn_ = nullptr;
  fs::path dir_;
};

}  // namespace

TEST_F(EditorOverSshd, ALoadAnswersTheEditorRecordInItsKeyOrder) {
  auto p = put("hello.txt", "hello\r\nworld\n", 0640);
  auto st = stat_of(p);
  auto a = read(p);
  ASSERT_TRUE(a.ok) << a.value.dump();
  // The dumps are compared as text, so the order of the keys counts as well. The size is that of
  // the 13 bytes on disk, although the content has only 12 characters after CR LF became LF.
  EXPECT_EQ(a.value.dump(), OrderedJson({{"content", "hello\nworld\n"},
                                         {"permissions", "0640"},
                                         {"size", 13},
                                         {"modified", std::uint64_t(st.st_mtime)},
                                         {"crlf", true},
                                         {"encoding", "utf-8"}})
                                .dump());
}

TEST_F(EditorOverSshd, FilesAtAndJustAboveTheLimit) {
  // Exactly 8388608 bytes still load, and one byte more is refused. The message rounds that size
  // to 8.0 MB, so it looks equal to the limit.
  auto at = put("at.txt", std::string(8 * 1024 * 1024, 'a'));
  auto a = read(at);
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value["content"].get<std::string>().size(), 8u * 1024 * 1024);
  EXPECT_EQ(a.value["size"], 8 * 1024 * 1024);
  auto above = put("above.txt", std::string(8 * 1024 * 1024 + 1, 'a'));
  auto b = read(above);
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.error(), "File is too large for the editor (8.0 MB, limit 8 MB)");
}

TEST_F(EditorOverSshd, LineEndsBothWays) {
  auto mixed = put("mixed.txt", "a\r\nb\nc\rd");
  auto a = read(mixed);
  ASSERT_TRUE(a.ok) << a.error();
  // Only CR LF pairs become LF, while a lone CR stays part of the text. One pair anywhere is
  // enough to set crlf.
  EXPECT_EQ(a.value["content"], "a\nb\nc\rd");
  EXPECT_EQ(a.value["crlf"], true);
  auto saved = write(mixed, a.value["content"], true, a.value["modified"]);
  ASSERT_TRUE(saved.ok) << saved.error();
  // With crlf set, each LF goes out as CR LF, so the line after b gains a CR it did not have:
  // saving a mixed file evens out its line ends.
  EXPECT_EQ(slurp(mixed), "a\r\nb\r\nc\rd");
  // The answer to a save leaves the content empty instead of sending the text back.
  EXPECT_EQ(saved.value["content"], "");
  EXPECT_EQ(saved.value["crlf"], true);

  auto lone = put("lone.txt", "x\ry\rz");
  auto b = read(lone);
  ASSERT_TRUE(b.ok) << b.error();
  EXPECT_EQ(b.value["content"], "x\ry\rz");
  EXPECT_EQ(b.value["crlf"], false);
  // Without crlf the text goes out as it is, a CR LF it holds included.
  ASSERT_TRUE(write(lone, "p\r\nq\n").ok);
  EXPECT_EQ(slurp(lone), "p\r\nq\n");
}

TEST_F(EditorOverSshd, ModesAreReportedAndKeptBySaves) {
  // 04755 covers the set-user-id bit, which is easily lost when a file is replaced or changes
  // owner, and 0600 covers a mode that must not widen.
  for (unsigned mode : {0755u, 04755u, 0600u}) {
    auto p = put(fmt::format("m{:o}.sh", mode), "#!/bin/sh\n", mode);
    auto a = read(p);
    ASSERT_TRUE(a.ok) << a.error();
    // Padded to four octal digits, so 0600 is reported as "0600" and 04755 as "4755".
    EXPECT_EQ(a.value["permissions"], fmt::format("{:04o}", mode));
    auto saved = write(p, "#!/bin/sh\necho hi\n");
    ASSERT_TRUE(saved.ok) << saved.error();
    EXPECT_EQ(saved.value["permissions"], fmt::format("{:04o}", mode));
    auto st = stat_of(p);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(slurp(p), "#!/bin/sh\necho hi\n");
  }
}

TEST_F(EditorOverSshd, TheChangeCheckAgainstTheServersTime) {
  auto p = put("c.txt", "v0");
  const std::uint64_t t = 1700000000;
  // Called before each case, since a successful save moves the file's time to the present and
  // would spoil the comparisons that follow.
  auto set_time = [&] {
    struct timespec times[2] = {{time_t(t), 0}, {time_t(t), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  struct Case {
    const char* what;
    std::uint64_t expected;
    bool saves;
  };
  // A save is refused only when the server's time is later than the expected one. With the file at
  // 1700000000, expecting 1699999999 fails, while 1700000001 passes.
  const Case cases[] = {
      {"no check", 0, true},
      {"equal", t, true},
      {"server older", t + 1, true},
      {"server newer", t - 1, false},
  };
  int version = 0;
  for (const auto& c : cases) {
    set_time();
    // The content differs from case to case, so a save that silently did nothing could not pass.
    auto content = fmt::format("v{}", ++version);
    auto before = slurp(p);
    auto a = write(p, content, false, c.expected);
    EXPECT_EQ(a.ok, c.saves) << c.what << ": " << a.value.dump();
    if (c.saves) {
      EXPECT_EQ(slurp(p), content) << c.what;
      // The answer's time is the written file's, and it passes the next check.
      EXPECT_EQ(a.value["modified"], std::uint64_t(stat_of(p).st_mtime)) << c.what;
    } else {
      EXPECT_EQ(a.error(), "The file was changed on the server in the meantime. Please reload.");
      EXPECT_EQ(slurp(p), before);
    }
  }
}

TEST_F(EditorOverSshd, ANewPathIsCreated) {
  auto p = (dir_ / "fresh.txt").string();
  // The expected time is not 0, yet the save goes through: with no file on the server there is no
  // time to compare.
  auto a = write(p, "made here", false, 12345);
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(slurp(p), "made here");
  auto st = stat_of(p);
  EXPECT_EQ(st.st_uid, account().uid);
  EXPECT_EQ(a.value["size"], 9);
  EXPECT_EQ(a.value["permissions"], fmt::format("{:04o}", st.st_mode & 07777));
  EXPECT_EQ(a.value["modified"], std::uint64_t(st.st_mtime));
}

TEST_F(EditorOverSshd, EncodingNames) {
  auto p = put("e.txt", "");
  struct Case {
    const char* name;
    std::string answer;
    std::string bytes;
  };
  // Label case does not matter for UTF-8, and a label the command does not offer, such as
  // UTF-16LE, is saved as utf-8. The UTF-16 bytes need their explicit length of 8, because they
  // contain zero bytes at which a plain literal would end.
  const Case cases[] = {
      {"UTF-8", "utf-8", "\xC3\xA9t\xC3\xA9"},
      {"UTF-16LE", "utf-8", "\xC3\xA9t\xC3\xA9"},
      {"utf-8-bom", "utf-8-bom", "\xEF\xBB\xBF\xC3\xA9t\xC3\xA9"},
      {"utf-16be", "utf-16be", std::string("\xFE\xFF\x00\xE9\x00t\x00\xE9", 8)},
      {"windows-1252", "windows-1252", "\xE9t\xE9"},
  };
  for (const auto& c : cases) {
    auto a = write(p, "\xC3\xA9t\xC3\xA9", false, 0, c.name);
    ASSERT_TRUE(a.ok) << c.name << ": " << a.error();
    EXPECT_EQ(a.value["encoding"], c.answer) << c.name;
    // Compared as hex so that a failure shows the bytes readably, the byte order marks included.
    EXPECT_EQ(to_hex(as_bytes(slurp(p))), to_hex(as_bytes(c.bytes))) << c.name;
    // No encoding is passed to the load, so it has to be recognised from the bytes: by the byte
    // order mark, or for windows-1252 because E9 followed by "t" is not valid UTF-8.
    auto back = read(p);
    ASSERT_TRUE(back.ok) << back.error();
    EXPECT_EQ(back.value["content"], "\xC3\xA9t\xC3\xA9") << c.name;
    EXPECT_EQ(back.value["encoding"], c.answer) << c.name;
  }
}

TEST_F(EditorOverSshd, ACharacterTheCodePageCannotHoldLeavesTheFileUntouched) {
  // A lone E9 at the end is an incomplete UTF-8 sequence, so the load takes the file for
  // windows-1252.
  auto p = put("w.txt", "caf\xE9");
  auto a = read(p);
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value["encoding"], "windows-1252");
  EXPECT_EQ(a.value["content"], "caf\xC3\xA9");
  auto before = stat_of(p);
  auto s = write(p, "caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD \xC4\x80", false, 0, "windows-1252");
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.error(),
            "This file is Windows-1252 and cannot hold \u201C\xE4\xB8\xAD\u201D. Remove that character, or save the file "
            "as UTF-8 elsewhere.");
  EXPECT_EQ(slurp(p), "caf\xE9");
  // The same inode and a folder with no other entry show that the refusal came before any
  // replacement was started.
  EXPECT_EQ(stat_of(p).st_ino, before.st_ino);
  EXPECT_EQ(names(dir_), std::vector<std::string>{"w.txt"});
}

TEST_F(EditorOverSshd, BinaryAndMissingFiles) {
  // The length is given because the text contains a zero byte, which is also what makes the load
  // treat the file as binary.
  auto bin = put("b.bin", std::string("ab\0cd", 5));
  EXPECT_EQ(read(bin).error(), "Binary file \u2014 cannot be edited as text.");
  EXPECT_EQ(read((dir_ / "missing.txt").string()).error(), "SFTP error: No such file: No such file");
  auto other = invoke(*app_, "sftp_read_text", {{"connectionId", "00000000-0000-4000-8000-000000000000"}, {"path", bin}});
  EXPECT_EQ(other.error(), "Connection 00000000-0000-4000-8000-000000000000 not found");
  // The keys expectedModified and encoding are absent too, but the error names crlf. The file's
  // bytes are checked afterwards, as a rejected command must not touch it.
  auto partial = invoke(*app_, "sftp_write_text", {{"connectionId", kConnectionId}, {"path", bin}, {"content", "x"}});
  EXPECT_EQ(partial.error(), "invalid args `crlf` for command `sftp_write_text`: command sftp_write_text missing required key crlf");
  EXPECT_EQ(slurp(bin), std::string("ab\0cd", 5));
}

TEST_F(EditorOverSshd, ASaveThatDoesNotFitLeavesTheOldBytesAndNoTemporary) {
  SmallTmpfs small(dir_ / "small", account(), 64 * 1024);
  ASSERT_TRUE(small.mounted) << std::strerror(errno);
  std::string old(16 * 1024, 'o');
  auto p = (small.path / "data.txt").string();
  std::ofstream(p, std::ios::binary) << old;
  own(p);
  // 200 KiB cannot fit into a file system of 64 KiB. The old 16 KiB must survive, so they may not
  // be truncated before the new bytes are safely stored.
  auto a = write(p, std::string(200 * 1024, 'n'));
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.error().starts_with("I/O error: ")) << a.error();
  EXPECT_EQ(slurp(p), old);
  EXPECT_EQ(names(small.path), std::vector<std::string>{"data.txt"});
  // What fits is saved.
  auto b = write(p, std::string(20 * 1024, 'f'));
  ASSERT_TRUE(b.ok) << b.error();
  EXPECT_EQ(slurp(p), std::string(20 * 1024, 'f'));
  EXPECT_EQ(names(small.path), std::vector<std::string>{"data.txt"});
}

TEST_F(EditorOverSshd, OwnerGroupAndModeAreKept) {
  // In a set-group-id folder of another group a new file takes that group; the replaced
  // file must get its own back.
  auto shared = dir_ / "shared";
  fs::create_directories(shared);
  // The folder gets group 0, and the set-group-id bit set below makes new files inherit it;
  // without restoring the group, the replacement would end up in group 0.
  own(shared, 0);
  ::chmod(shared.c_str(), 02775);
  auto p = (shared / "mine.txt").string();
  std::ofstream(p) << "mine";
  // Gives the file the account's own group, so that it differs from the one the folder hands down.
  own(p);
  ::chmod(p.c_str(), 0640);
  auto before = stat_of(p);
  auto a = write(p, "mine, edited");
  ASSERT_TRUE(a.ok) << a.error();
  auto after = stat_of(p);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not written over
  EXPECT_EQ(after.st_uid, account().uid);
  EXPECT_EQ(after.st_gid, account().gid);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(slurp(p), "mine, edited");

  // A file of another account that this one may write: a replacement could not keep its
  // owner, so it is written in place and stays root's.
  auto theirs = put("theirs.txt", "theirs");
  // The file now belongs to root, and mode 0666 below is what still lets the account write to it.
  ASSERT_EQ(::chown(theirs.c_str(), 0, 0), 0);
  ::chmod(theirs.c_str(), 0666);
  auto t0 = stat_of(theirs);
  auto b = write(theirs, "theirs, edited");
  ASSERT_TRUE(b.ok) << b.error();
  auto t1 = stat_of(theirs);
  // An unchanged inode is the sign of a write in place, the opposite of the check on mine.txt
  // above.
  EXPECT_EQ(t1.st_ino, t0.st_ino);
  EXPECT_EQ(t1.st_uid, 0u);
  EXPECT_EQ(t1.st_gid, 0u);
  EXPECT_EQ(t1.st_mode & 07777, 0666u);
  EXPECT_EQ(slurp(theirs), "theirs, edited");
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"shared", "theirs.txt"}));
  EXPECT_EQ(names(shared), std::vector<std::string>{"mine.txt"});
}

TEST_F(EditorOverSshd, AFileInAFolderTheAccountMayNotWriteIsSavedInPlace) {
  auto locked = dir_ / "locked";
  fs::create_directories(locked);
  auto p = (locked / "open.txt").string();
  std::ofstream(p) << "before";
  own(p);
  // The folder is locked only after the file has been created. With root as owner and mode 0755,
  // the account can neither add a temporary beside the file nor rename over it, but it can still
  // write the file it owns.
  ASSERT_EQ(::chown(locked.c_str(), 0, 0), 0);
  ::chmod(locked.c_str(), 0755);
  auto before = stat_of(p);
  auto a = write(p, "after");
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(slurp(p), "after");
  EXPECT_EQ(stat_of(p).st_ino, before.st_ino);
  EXPECT_EQ(names(locked), std::vector<std::string>{"open.txt"});
}

TEST_F(EditorOverSshd, ASaveThroughALinkKeepsTheLink) {
  auto target = put("target.txt", "target");
  auto link = dir_ / "link.txt";
  fs::create_symlink("target.txt", link);
  own(link);
  auto a = read(link.string());
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value["content"], "target");
  // The time from the load is passed on, so the change check has to accept a file reached through
  // a link.
  auto b = write(link.string(), "through the link", false, a.value["modified"]);
  ASSERT_TRUE(b.ok) << b.error();
  // Renaming a replacement over the link's own path would have turned it into a regular file and
  // left target.txt with its old text.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "target.txt");
  EXPECT_EQ(slurp(target), "through the link");
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"link.txt", "target.txt"}));
}

TEST_F(EditorOverSshd, FifosAndFoldersAreRefusedAtOnce) {
  auto fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  own(fifo);
  const std::string refusal = "\u201C" + fifo.string() + "\u201D is not a regular file \u2014 only regular files can be loaded or saved.";
  // Opening a FIFO with no process at the other end would wait indefinitely, so the time limit
  // tells a check made before the open from an open that hangs.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read(fifo.string()).error(), refusal);
  EXPECT_EQ(write(fifo.string(), "x").error(), refusal);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(read(dir_.string()).error(), "\u201C" + dir_.string() + "\u201D is not a regular file \u2014 only regular files can be loaded or saved.");
  // The session was never blocked: the next load answers.
  auto p = put("after.txt", "fine");
  auto a = read(p);
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value["content"], "fine");
  // The refused save must not have replaced the FIFO with a regular file either.
  EXPECT_TRUE(fs::is_fifo(fifo));
}
