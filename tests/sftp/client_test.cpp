// The client against a real OpenSSH sftp-server over pipes.
#include "sftp/client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <boost/asio/use_future.hpp>

#include "lib/encoding.h"
#include "support/run_task.h"
#include "support/sftp_server_process.h"

using namespace hv;
using namespace hv::test;
namespace fs = std::filesystem;

namespace {

// Checks the SFTP client against live peer processes joined to it by pipes: answers, error texts,
// pipelined transfers, sharing between tasks, time-outs and lost connections. start() spawns the
// server, remembers its pid for the tests that signal it, and hands the transport to a new
// session. The server and the test see the same scratch folder, so what one side writes can be
// checked from the other. Tests where start-up has to fail, or where the transport is wrapped,
// spawn the peer themselves instead of calling start().
class SftpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs once per test, so the fresh UUID gives tests running side by side separate
    // folders.
    dir_ = fs::temp_directory_path() / ("hv-sftp-client-" + uuid_v4());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<SftpSession> start(SftpOptions o = {}) {
    auto t = ProcessTransport::spawn({kSftpServerPath});
    EXPECT_TRUE(t);
    // The pid must be read before the transport is moved into the session below, because the
    // moved-from pointer no longer refers to it.
    pid_ = (*t)->pid();
    auto c = run_task(SftpSession::start(std::move(*t), o));
    EXPECT_TRUE(c) << c.error().display();
    return *c;
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  pid_t pid_ = 0;
};

// The same length and seed give the same bytes, one per generator draw. Varied content exposes a
// block written to the wrong offset, which a constant fill would hide.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 g(seed);
  for (auto& b : v) b = std::uint8_t(g());
  return v;
}

}  // namespace

TEST_F(SftpSessionTest, StartUpReadsVersionExtensionsAndLimits) {
  auto c = start();
  EXPECT_EQ(c->server_version(), 3u);
  EXPECT_TRUE(c->has_extension("posix-rename@openssh.com"));
  ASSERT_TRUE(c->has_extension("limits@openssh.com"));
  ASSERT_TRUE(c->limits());
  // A limit above 32768 keeps the read and write request sizes checked below apart. A server limit
  // of 261120 or more, for example, gives a read chunk of exactly 255 * 1024 = 261120 bytes.
  EXPECT_GT(c->limits()->max_read_length, 32768u);
  // With limits, reads use the server's request size, up to our cap; writes stay at the
  // smaller request size the server handles fastest.
  EXPECT_EQ(c->read_chunk(), std::min<std::uint64_t>(c->limits()->max_read_length, 255 * 1024));
  EXPECT_EQ(c->write_chunk(), 32u * 1024);
}

TEST_F(SftpSessionTest, FileOperationsAndTheirStatusTexts) {
  auto c = start();
  // Generic because the operations return different task types; the task is moved through rather
  // than copied.
  auto run = [](auto task) { return run_task(std::move(task)); };
  ASSERT_TRUE(run(c->mkdir(path("d"), {})));
  // SFTP version 3 has no status for a name that already exists, so the server reports a plain
  // Failure. The display text joins the name of the status and the server's own message, hence the
  // word appears twice.
  auto again = run(c->mkdir(path("d"), {}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "SFTP error: Failure: Failure");

  auto missing = run(c->stat(path("nope")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "SFTP error: No such file: No such file");

  auto h = run(c->open(path("d/f"), sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate, {}));
  ASSERT_TRUE(h) << h.error().display();
  std::string text = "hello sftp";
  ASSERT_TRUE(run(c->write(*h, 0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));
  ASSERT_TRUE(run(c->fsync(*h)));
  // Only the permissions are filled in, so this changes the mode and leaves size, owner and times
  // alone.
  sftp::Attrs mode;
  mode.permissions = 0640;
  ASSERT_TRUE(run(c->fsetstat(*h, mode)));
  ASSERT_TRUE(run(c->close(*h)));

  auto st = run(c->stat(path("d/f")));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, text.size());
  // The permissions field also carries the file type, so a regular file reads 0100640 and the mask
  // leaves 0640.
  EXPECT_EQ(*st->permissions & 0777, 0640u);

  // The target is relative to the link's folder, so it leads to d/f. Reading back exactly "f" also
  // shows that link and target were not swapped; OpenSSH takes these two arguments in the opposite
  // order to the protocol draft.
  ASSERT_TRUE(run(c->symlink(path("d/l"), "f")));
  auto target = run(c->readlink(path("d/l")));
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, "f");
  // lstat looks at the link itself, where stat would follow it to the file. The top four mode bits
  // hold the type, and 0xA000 is a symbolic link.
  auto lst = run(c->lstat(path("d/l")));
  ASSERT_TRUE(lst);
  EXPECT_EQ(*lst->permissions & 0xF000, 0xA000u);

  // d/g does not exist yet, so a plain rename is enough. The next step has an existing target and
  // needs the POSIX variant, after which d/l is the regular file holding the text.
  ASSERT_TRUE(run(c->rename(path("d/f"), path("d/g"))));
  ASSERT_TRUE(run(c->posix_rename(path("d/g"), path("d/l"))));  // replaces the link
  auto rp = run(c->realpath(path("d/../d/l")));
  ASSERT_TRUE(rp);
  EXPECT_EQ(*rp, fs::canonical(dir_ / "d" / "l").string());

  auto r = run(c->open(path("d/l"), sftp::kOpenRead, {}));
  ASSERT_TRUE(r);
  // The file holds 10 bytes and 100 are asked for: a short answer counts as success, not as an
  // error.
  auto data = run(c->read(*r, 0, 100));
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->begin(), data->end()), text);
  // Offset 100 lies past the end. End of file reaches the caller as an empty success, so callers
  // must test for emptiness rather than for an error.
  auto eof = run(c->read(*r, 100, 100));
  ASSERT_TRUE(eof);
  EXPECT_TRUE(eof->empty());
  ASSERT_TRUE(run(c->close(*r)));

  auto listing = run(c->read_dir(path("d")));
  ASSERT_TRUE(listing);
  std::vector<std::string> names;
  for (auto& e : *listing) names.push_back(e.filename);
  // The server lists names in no promised order, so they are sorted before the comparison; the
  // entries "." and ".." are passed on, not filtered out.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "l"}));

  // d still holds l, so this rmdir must fail; it succeeds below once the file has been removed.
  auto not_empty = run(c->rmdir(path("d")));
  ASSERT_FALSE(not_empty);
  ASSERT_TRUE(run(c->remove(path("d/l"))));
  ASSERT_TRUE(run(c->rmdir(path("d"))));
  EXPECT_FALSE(fs::exists(dir_ / "d"));
}

TEST_F(SftpSessionTest, PipelinedTransfersMoveWholeFilesWithManyRequestsInFlight) {
  auto c = start();
  // Not a multiple of the request size, so the last request comes back short.
  auto data = pattern(7 * 1024 * 1024 + 12345, 1);
  auto h = run_task(c->open(path("big"), sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate, {}));
  ASSERT_TRUE(h);
  std::size_t pos = 0;
  // The source fills the buffer with the next bytes and advances pos, so it returns 0 once all the
  // data has been handed out. With 32 KiB buffers, the 7352377 bytes make 224 full blocks and one
  // of 12345.
  auto wrote = run_task(c->write_pipelined(*h, 0, [&](std::span<std::uint8_t> buf) -> AppResult<std::size_t> {
    std::size_t n = std::min(buf.size(), data.size() - pos);
    std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    return n;
  }));
  ASSERT_TRUE(wrote) << wrote.error().display();
  EXPECT_EQ(*wrote, data.size());
  ASSERT_TRUE(run_task(c->close(*h)));
  EXPECT_EQ(fs::file_size(dir_ / "big"), data.size());

  auto r = run_task(c->open(path("big"), sftp::kOpenRead, {}));
  ASSERT_TRUE(r);
  std::vector<std::uint8_t> back(data.size());
  // Blocks are placed by the offset they come with, so the sink does not depend on their order of
  // arrival. The bound is checked before the copy because back has exactly the size of the file.
  auto read = run_task(c->read_pipelined(*r, 0, [&](std::uint64_t off, std::span<const std::uint8_t> d) -> AppResult<void> {
    if (off + d.size() > back.size()) return unexpected(AppError::other("past the end"));
    std::memcpy(back.data() + off, d.data(), d.size());
    return {};
  }));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, data.size());
  EXPECT_TRUE(back == data);
  // A sink's error ends the read with that error.
  auto stopped = run_task(c->read_pipelined(*r, 0, [](std::uint64_t, std::span<const std::uint8_t>) -> AppResult<void> {
    return unexpected(AppError::other("Disk full."));
  }));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), "Disk full.");
  // The close must still succeed: an error from the sink ends only that transfer, and both handle
  // and session stay usable.
  ASSERT_TRUE(run_task(c->close(*r)));
}

TEST_F(SftpSessionTest, ManyTasksShareOneSessionConcurrently) {
  auto c = start();
  constexpr int kTasks = 48;
  for (int i = 0; i < kTasks; ++i) {
    // File i holds i * 1000 copies of one letter. f1 and f27 share the letter b but differ in
    // size, 1000 against 27000, so mixed-up answers show in one check or the other; f0 covers the
    // empty file.
    std::ofstream(dir_ / ("f" + std::to_string(i))) << std::string(std::size_t(i) * 1000, char('a' + i % 26));
  }
  // Every task stats, reads and lists at once; each must get the answers to its own
  // requests and no one else's.
  std::vector<std::future<std::string>> futures;
  for (int i = 0; i < kTasks; ++i) {
    // The closure holds its own shared pointer to the session and its own copies of the paths, so
    // nothing in it refers to a loop variable that has gone.
    futures.push_back(asio::co_spawn(
        Runtime::global().executor(),
        [c, i, p = path("f" + std::to_string(i)), d = dir_.string()]() -> Task<std::string> {
          for (int round = 0; round < 5; ++round) {
            auto st = co_await c->stat(p);
            // The task reports by return value, an empty string for success or the name of the
            // failed step, since the fatal assertion macros use a plain return, which a coroutine
            // does not allow.
            if (!st || st->size != std::uint64_t(i) * 1000) co_return "stat " + std::to_string(i);
            auto h = co_await c->open(p, sftp::kOpenRead, {});
            if (!h) co_return "open";
            std::uint64_t got = 0;
            auto n = co_await c->read_pipelined(*h, 0, [&](std::uint64_t, std::span<const std::uint8_t> b) -> AppResult<void> {
              for (auto x : b)
                if (x != std::uint8_t('a' + i % 26)) return unexpected(AppError::other("foreign bytes"));
              got += b.size();
              return {};
            });
            if (!n || got != std::uint64_t(i) * 1000) co_return "read " + std::to_string(i);
            if (!co_await c->close(*h)) co_return "close";
            auto l = co_await c->read_dir(d);
            // 48 files plus "." and ".." make 50 entries, so nothing else may be created in the
            // folder while the tasks run.
            if (!l || l->size() != kTasks + 2) co_return "list";
          }
          co_return "";
        },
        asio::use_future));
  }
  for (auto& f : futures) EXPECT_EQ(f.get(), "");
}

TEST_F(SftpSessionTest, AKilledServerFailsPendingAndLaterRequestsAsConnectionLost) {
  auto c = start();
  // A completed round trip shows the session worked before the kill, so the failure that follows
  // comes from the dead server.
  ASSERT_TRUE(run_task(c->realpath(".")));
  ::kill(pid_, SIGKILL);
  auto r = run_task(c->stat(dir_.string()));
  ASSERT_FALSE(r);
  // Only the start of the text is compared, so the detail after it may vary with how the loss was
  // noticed.
  EXPECT_TRUE(r.error().display().starts_with("SFTP error: Connection lost")) << r.error().display();
  EXPECT_FALSE(c->alive());
  auto later = run_task(c->realpath("."));
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().display().starts_with("SFTP error: Connection lost"));
}

TEST_F(SftpSessionTest, APeerThatNeverAnswersTimesOutAtStartUp) {
  // A peer that takes INIT and never answers.
  auto t = ProcessTransport::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(t);
  SftpOptions o;
  o.startup_timeout = std::chrono::milliseconds(200);
  auto c = run_task(SftpSession::start(std::move(*t), o));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "SFTP error: Timeout");
}

TEST_F(SftpSessionTest, APeerThatIsNotSftpFailsStartUp) {
  // A program that answers with text instead of a VERSION packet.
  auto t = ProcessTransport::spawn({"/bin/sh", "-c", "echo 'This account is currently not available.'"});
  ASSERT_TRUE(t);
  // An SFTP packet opens with a four-byte length. Read that way, "This" is 0x54686973, about 1.4
  // billion bytes, and the program exits after its one line.
  auto c = run_task(SftpSession::start(std::move(*t)));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().display().starts_with("SFTP error: Connection lost")) << c.error().display();
}

TEST_F(SftpSessionTest, ASilentServerTimesRequestsOutAndTheSessionGoesOn) {
  SftpOptions o;
  o.request_timeout = std::chrono::milliseconds(300);
  auto c = start(o);
  ASSERT_TRUE(run_task(c->realpath(".")));
  ::kill(pid_, SIGSTOP);
  // A stopped process keeps its pipes open, so the client sees silence rather than an end of
  // stream. The server is resumed before the first assertion, so a failing one cannot leave it
  // frozen.
  auto r = run_task(c->stat(dir_.string()));
  ::kill(pid_, SIGCONT);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "SFTP error: Timeout");
  EXPECT_FALSE(is_broken_session_error(r.error()));
  // The late answer to the abandoned request is dropped; the next request gets its own.
  EXPECT_TRUE(c->alive());
  auto after = run_task(c->stat(dir_.string()));
  ASSERT_TRUE(after) << after.error().display();
  // 0x4000 is the folder type, which fits the path asked for. The presence of the permissions is
  // tested before they are dereferenced.
  EXPECT_TRUE(after->permissions && (*after->permissions & 0xF000) == 0x4000);
}

namespace {
// A stream that hands every piece from the server on only after a pause: a slow link.
class SlowTransport : public SftpTransport {
 public:
  SlowTransport(std::unique_ptr<SftpTransport> inner, std::chrono::milliseconds pause)
      : inner_(std::move(inner)), pause_(pause) {}
  Task<AppResult<void>> write(std::vector<std::uint8_t> bytes) override { return inner_->write(std::move(bytes)); }
  // The pause comes after the inner read and before the result is returned, so it delays data and
  // errors alike. Writes go straight through.
  Task<AppResult<std::vector<std::uint8_t>>> read_some() override {
    auto got = co_await inner_->read_some();
    co_await sleep_for(pause_);
    co_return got;
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<SftpTransport> inner_;
  std::chrono::milliseconds pause_;
};
}  // namespace

TEST_F(SftpSessionTest, ATransferThatKeepsReceivingOutlastsTheRequestTimeout) {
  auto data = pattern(4 * 1024 * 1024, 11);
  {
    std::ofstream(path("big.bin"), std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  }
  auto t = ProcessTransport::spawn({kSftpServerPath});
  ASSERT_TRUE(t);
  SftpOptions o;
  // 4 MiB in pieces of 64 KiB are 64 reads, and 64 pauses of 50 ms add up to 3200 ms, over three
  // times this limit. The transfer can only finish if arriving data keeps waiting requests alive.
  o.request_timeout = std::chrono::milliseconds(1000);
  // Pipe reads carry at most 64 KiB, so the file takes at least 64 pauses: well past the
  // time-out for the last requests of the pipeline, though the server never falls silent.
  auto c = run_task(SftpSession::start(std::make_unique<SlowTransport>(std::move(*t), std::chrono::milliseconds(50)), o));
  ASSERT_TRUE(c) << c.error().display();
  auto h = run_task((*c)->open(path("big.bin"), sftp::kOpenRead));
  ASSERT_TRUE(h);
  std::vector<std::uint8_t> back(data.size());
  auto n = run_task((*c)->read_pipelined(*h, 0, [&](std::uint64_t off, std::span<const std::uint8_t> d) -> AppResult<void> {
    std::memcpy(back.data() + off, d.data(), d.size());
    return {};
  }));
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, data.size());
  EXPECT_EQ(back, data);
}
