// Batch upload and download through the dispatcher, against a local sftp-server and the
// scripted peer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>

#include "app/application.h"
#include "sftp/cancelled_transfers.h"
#include "sftp/packet.h"
#include "sftp/transfers.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "support/run_task.h"
#include "support/scripted_sftp_peer.h"
#include "support/sftp_server_process.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
// The one connection id used here: call() puts it into each request, and a session has to be
// registered under it before a transfer can find its connection.
const std::string kConn = "5e0c1b7a-2d3f-4c5e-8a9b-0c1d2e3f4a5b";

// Gives an empty string for a file that can't be opened, so comparing the result with non-empty
// text also proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A slash goes in only where the folder lacks one, so "/srv/up" and "/srv/up/" give the same path.
// An empty folder and "." give the bare name, and a doubled slash as in "a//" is kept, not tidied.
TEST(UploadRemotePath, JoinsAsGiven) {
  EXPECT_EQ(upload_remote_path("/", "b.txt"), "/b.txt");
  EXPECT_EQ(upload_remote_path("", "b.txt"), "b.txt");
  EXPECT_EQ(upload_remote_path(".", "b.txt"), "b.txt");
  EXPECT_EQ(upload_remote_path("/srv/up", "b.txt"), "/srv/up/b.txt");
  EXPECT_EQ(upload_remote_path("/srv/up/", "b.txt"), "/srv/up/b.txt");
  EXPECT_EQ(upload_remote_path("a//", "b.txt"), "a//b.txt");
}

// With an empty second field the name comes from the last part of the remote path and lands in the
// target folder. A colon in it becomes "_", and "/srv/x/", whose last part is empty, becomes plain
// "_". With a path of its own the item needs no target folder, but a ".." step is refused.
TEST(DownloadDestination, SafeNamesInAFolderAndRefusedParentSteps) {
  DownloadTarget dir{"/dl"};
  EXPECT_EQ(download_destination({"/var/log/syslog", "", {}}, dir).value(), fs::path("/dl/syslog"));
  EXPECT_EQ(download_destination({"/srv/a:b.txt", "", {}}, dir).value(), fs::path("/dl/a_b.txt"));
  EXPECT_EQ(download_destination({"/srv/x/", "", {}}, dir).value(), fs::path("/dl/_"));
  DownloadTarget none;
  auto refused = download_destination({"/x", "/tmp/../evil.txt", {}}, none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Refusing to download to a path that steps out of its folder (\"..\").");
  // The length in bytes pins the plain ASCII quotes and dots, since typographic ones take several
  // bytes each in UTF-8.
  EXPECT_EQ(refused.error().display().size(), 67u);
  // Two dots inside a name are no parent step; only a whole ".." component is refused.
  EXPECT_TRUE(download_destination({"/x", "/tmp/x..y.txt", {}}, none));
}

// Each test gets its own application, recording shell and scratch folder. A test first registers a
// session under kConn, then sends commands through call(), and reads what the application emitted
// through progress().
class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = std::make_shared<test::RecordingShell>();
    app_.set_handle(shell_);
    // The process id and the test name together keep tests that run side by side out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("hv-transfers-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by an earlier, interrupted run may have the same
    // name and must be emptied first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts a real sftp-server process and registers its session under kConn. Its paths are paths
  // on this machine, so the tests prepare and check the "remote" side with plain file calls.
  void use_local_server() {
    auto t = test::ProcessTransport::spawn({test::kSftpServerPath});
    ASSERT_TRUE(t);
    std::unique_ptr<SftpTransport> transport = std::move(*t);
    auto s = test::run_task(SftpSession::start(std::move(transport)));
    ASSERT_TRUE(s);
    test::add_sftp_connection(app_, kConn, *s);
  }
  // Sets connectionId itself, replacing one in args, so the tests list only what matters to them.
  test::Answer call(const std::string& name, Json args) {
    args["connectionId"] = kConn;
    return test::invoke(app_, name, std::move(args));
  }
  // Payloads in the order they were emitted, so back() is the transfer's closing report.
  std::vector<OrderedJson> progress() {
    std::vector<OrderedJson> out;
    for (auto& e : shell_->events_named("sftp://progress")) out.push_back(e.payload);
    return out;
  }

  Application app_;
  // Shared with the application, so the test can still read the events after a command has
  // returned.
  std::shared_ptr<test::RecordingShell> shell_;
  fs::path dir_;
};

// Sends a tree up and brings it down again. A link to a file is sent as that file's content, a
// link to a folder is left out, and a FIFO is reported as a failure while the rest goes on.
TEST_F(Transfers, TreeRoundTripSkipsLinksToFoldersAndSpecialFiles) {
  use_local_server();
  auto src = dir_ / "src";
  fs::create_directories(src / "tree" / "sub" / "empty");
  std::ofstream(src / "tree" / "a.txt") << "alpha";
  // 300000 bytes are more than nine times 32 KiB, so this file can't travel in a single write
  // request of that size.
  std::ofstream(src / "tree" / "sub" / "b.bin") << std::string(300000, 'b');
  fs::create_symlink(src / "tree" / "a.txt", src / "tree" / "link-to-file");
  fs::create_directory_symlink(src / "tree" / "sub", src / "tree" / "link-to-folder");
  // Nothing opens the other end of this FIFO, so an upload that opened it for an ordinary blocking
  // read would hang the test.
  ASSERT_EQ(::mkfifo((src / "tree" / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir_ / "remote");

  auto up = call("sftp_upload_batch", {{"transferId", "u1"},
                                       {"localPaths", {(src / "tree").string()}},
                                       {"remoteDir", (dir_ / "remote").string()}});
  ASSERT_TRUE(up.ok) << up.value.dump();
  EXPECT_EQ(up.value, 3);  // a.txt, link-to-file, b.bin; the FIFO failed
  auto remote = dir_ / "remote" / "tree";
  EXPECT_EQ(slurp(remote / "a.txt"), "alpha");
  EXPECT_EQ(slurp(remote / "link-to-file"), "alpha");
  EXPECT_EQ(slurp(remote / "sub" / "b.bin").size(), 300000u);
  // An empty folder has no file to bring it along, so this shows that folders are made for their
  // own sake.
  EXPECT_TRUE(fs::is_directory(remote / "sub" / "empty"));
  EXPECT_FALSE(fs::exists(remote / "link-to-folder"));
  auto events = progress();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back()["done"].get<bool>());
  // A failed file counts as skipped too, so this 1 is the FIFO; the link to a folder is passed
  // over without being counted.
  EXPECT_EQ(events.back()["skipped"], 1);
  ASSERT_EQ(events.back()["failures"].size(), 1u);
  // rfind with position 0 is a test for the prefix. The system's own error text after it is left
  // open.
  EXPECT_EQ(events.back()["failures"][0].get<std::string>().rfind("fifo: I/O error: ", 0), 0u);

  // Back down, over an older local copy that keeps its permission bits.
  auto back = dir_ / "back";
  fs::create_directories(back / "tree");
  // This text is longer than "alpha", so writing over it without cutting it off would leave a
  // visible tail in the check below.
  std::ofstream(back / "tree" / "a.txt") << "an older and longer text";
  ::chmod((back / "tree" / "a.txt").c_str(), 0640);
  auto down = call("sftp_download_batch", {{"transferId", "d1"},
                                           {"items", {{{"remotePath", remote.string()}, {"localPath", ""}}}},
                                           {"target", {{"dir", back.string()}}}});
  ASSERT_TRUE(down.ok) << down.value.dump();
  EXPECT_EQ(down.value, 3);
  EXPECT_EQ(slurp(back / "tree" / "a.txt"), "alpha");
  struct stat st {};
  ASSERT_EQ(::stat((back / "tree" / "a.txt").c_str(), &st), 0);
  // The new content must arrive with the old file's 0640, not with the default mode of a newly
  // created file.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(slurp(back / "tree" / "sub" / "b.bin").size(), 300000u);
  EXPECT_TRUE(fs::is_directory(back / "tree" / "sub" / "empty"));
  for (const auto& e : fs::recursive_directory_iterator(back))
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
}

// The sizes of the write requests a client sends, read off the stream it writes.
class WriteSizes : public SftpTransport {
 public:
  explicit WriteSizes(std::unique_ptr<SftpTransport> inner) : inner_(std::move(inner)) {}
  // Notes the request sizes, then hands the same bytes on unchanged. The framer has to see them
  // before the move below empties the vector, and the inner block releases the lock before the
  // inner transport is called.
  Task<AppResult<void>> write(std::vector<std::uint8_t> bytes) override {
    {
      std::lock_guard lk(mu_);
      framer_.feed(std::span<const std::uint8_t>(bytes));
      // One write may hold several packets or only part of one, so the loop takes packets until
      // none is complete or the framer reports an error. The first byte of a packet is its type;
      // the 4 added is the length field, which stands in front of the packet and is not in the
      // view.
      for (auto p = framer_.next_view(); p && *p; p = framer_.next_view())
        if ((**p)[0] == sftp::kWrite) sizes_.push_back(4 + (**p).size());
    }
    return inner_->write(std::move(bytes));
  }
  Task<AppResult<std::vector<std::uint8_t>>> read_some() override { return inner_->read_some(); }
  void close() override { inner_->close(); }
  // Returns a copy made under the lock, so the caller can walk through it while further writes are
  // recorded.
  std::vector<std::size_t> sizes() const {
    std::lock_guard lk(mu_);
    return sizes_;
  }

 private:
  std::unique_ptr<SftpTransport> inner_;
  // Guards framer_ and sizes_; mutable so that the const sizes() can lock it.
  mutable std::mutex mu_;
  sftp::PacketFramer framer_;
  std::vector<std::size_t> sizes_;
};

// An upload's write requests each fill whole 32 KiB channel packets, with no request of a
// few bytes where the file is read in a new block and no packet of a few bytes after each
// request; only the file's last request is short.
TEST_F(Transfers, UploadRequestsFillWholeChannelPacketsUntilTheFilesEnd) {
  auto t = test::ProcessTransport::spawn({test::kSftpServerPath});
  ASSERT_TRUE(t);
  auto log = std::make_unique<WriteSizes>(std::move(*t));
  // Taken before the session receives ownership, and usable only as long as the session keeps this
  // transport alive.
  WriteSizes* sizes = log.get();
  auto s = test::run_task(SftpSession::start(std::move(log)));
  ASSERT_TRUE(s);
  test::add_sftp_connection(app_, kConn, *s);
  // 3146728 bytes. A full request of 32768 bytes includes its header and so carries less data than
  // that, which means at least 97 requests and makes the bound of 90 below a loose one.
  std::string data(3 * 1024 * 1024 + 1000, '\0');
  // i * 7 alone repeats every 256 bytes, so exchanged blocks would look alike. Adding i / 65536
  // shifts the pattern for each 64 KiB: byte 0 is 0, byte 65536 is 1.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 65536);
  std::ofstream(dir_ / "big.bin", std::ios::binary) << data;
  fs::create_directories(dir_ / "remote");
  auto up = call("sftp_upload_batch", {{"transferId", "u1"},
                                       {"localPaths", {(dir_ / "big.bin").string()}},
                                       {"remoteDir", (dir_ / "remote").string()}});
  ASSERT_TRUE(up.ok) << up.value.dump();
  EXPECT_EQ(slurp(dir_ / "remote" / "big.bin"), data);
  auto got = sizes->sizes();
  // Has to stop the test on failure, because the loop would pass on an empty list and back() needs
  // at least one entry.
  ASSERT_GT(got.size(), 90u);
  for (std::size_t i = 0; i + 1 < got.size(); ++i) ASSERT_EQ(got[i], 32768u) << "request " << i;
  EXPECT_LT(got.back(), 32768u);
}

TEST_F(Transfers, CancelBeforeTheFirstFileTouchesNothing) {
  use_local_server();
  std::ofstream(dir_ / "f.txt") << "x";
  fs::create_directories(dir_ / "remote");
  // The cancel arrives before the transfer exists, so the request must be remembered by its id
  // until the upload with the same id starts.
  ASSERT_TRUE(test::invoke(app_, "sftp_cancel_transfer", {{"transferId", "c1"}}).ok);
  auto up = call("sftp_upload_batch",
                 {{"transferId", "c1"}, {"localPaths", {(dir_ / "f.txt").string()}}, {"remoteDir", (dir_ / "remote").string()}});
  EXPECT_FALSE(up.ok);
  EXPECT_EQ(up.error(), "cancelled: stopped on request");
  EXPECT_FALSE(fs::exists(dir_ / "remote" / "f.txt"));
  auto events = progress();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0]["cancelled"].get<bool>());
  // The mark is used up by the transfer it stopped, otherwise a later transfer with the same id
  // would be stopped as well.
  EXPECT_FALSE(is_transfer_cancelled("c1"));
}

TEST_F(Transfers, EmptyDownloadSendsScanningEndOfScanAndFinal) {
  use_local_server();
  // With no items there is nothing to place, so an empty target is accepted and the result is a
  // success with 0 files.
  auto down = call("sftp_download_batch", {{"transferId", "e1"}, {"items", Json::array()}, {"target", Json::object()}});
  ASSERT_TRUE(down.ok);
  EXPECT_EQ(down.value, 0);
  auto events = progress();
  ASSERT_EQ(events.size(), 3u);  // however quickly they follow one another
  EXPECT_TRUE(events[0]["scanning"].get<bool>());
  EXPECT_FALSE(events[1]["scanning"].get<bool>());
  EXPECT_FALSE(events[1]["done"].get<bool>());
  EXPECT_TRUE(events[2]["done"].get<bool>());
  EXPECT_EQ(events[2]["filesTotal"], 0);
  EXPECT_EQ(events[2]["failures"], OrderedJson::array());
}

// The longest name the local file system takes comes down through its temporary, in a
// folder and as a file of its own.
TEST_F(Transfers, TheLongestLocalNameIsDownloaded) {
  use_local_server();
  // 255 bytes is the limit for one name on the usual Linux file systems, so a temporary named by
  // adding a suffix to the full name could not be created.
  const std::string name(255, 'x');
  fs::create_directories(dir_ / "remote" / "tree");
  std::ofstream(dir_ / "remote" / name) << "alone";
  std::ofstream(dir_ / "remote" / "tree" / name) << "inside";
  fs::create_directories(dir_ / "back");
  auto down = call("sftp_download_batch", {{"transferId", "l1"},
                                           {"items", {{{"remotePath", (dir_ / "remote" / name).string()}, {"localPath", ""}},
                                                      {{"remotePath", (dir_ / "remote" / "tree").string()}, {"localPath", ""}}}},
                                           {"target", {{"dir", (dir_ / "back").string()}}}});
  ASSERT_TRUE(down.ok) << down.value.dump();
  EXPECT_EQ(progress().back()["failures"], OrderedJson::array());
  EXPECT_EQ(down.value, 2);
  EXPECT_EQ(slurp(dir_ / "back" / name), "alone");
  EXPECT_EQ(slurp(dir_ / "back" / "tree" / name), "inside");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(dir_ / "back")) ++entries;
  // The lone file, the folder "tree" and the file inside it.
  EXPECT_EQ(entries, 3u);  // no temporary left
}

// A symbolic link at any folder level below the chosen target is refused, never followed:
// nothing lands outside. The chosen target itself may be a link.
TEST_F(Transfers, LinksBelowTheChosenTargetAreNotFollowed) {
  use_local_server();
  const auto remote = dir_ / "remote";
  fs::create_directories(remote / "evil" / "sub");
  // Eleven small files, which with sub/g make the 12 counted at the end of the test.
  for (int i = 0; i < 11; ++i) std::ofstream(remote / "evil" / ("f" + std::to_string(i))) << i;
  std::ofstream(remote / "evil" / "sub" / "g") << "g";
  const auto outside = dir_ / "outside";
  struct Case {
    const char* name;
    std::function<void(const fs::path& local)> prepare;
    bool use_dir;               // into `local` as the target folder, else as the folder item's own path
    std::string refused_level;  // below `local`
  };
  const std::vector<Case> cases{
      {"the folder itself", [&](const fs::path& l) { fs::create_directory_symlink(outside, l / "evil"); }, true, "evil"},
      {"a folder inside it",
       [&](const fs::path& l) {
         fs::create_directories(l / "evil");
         fs::create_directory_symlink(outside, l / "evil" / "sub");
       },
       true, "evil/sub"},
      {"below a folder item's own path",
       [&](const fs::path& l) { fs::create_directory_symlink(outside, l / "sub"); }, false, "sub"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case: the link needs an existing folder to point to, and is_empty below
    // must see only what this case wrote.
    fs::remove_all(outside);
    fs::create_directories(outside);
    const auto local = dir_ / ("local" + std::to_string(n++));
    fs::create_directories(local);
    c.prepare(local);
    Json item = {{"remotePath", (remote / "evil").string()}, {"localPath", local.string()}};
    // The item names `local` as its own path in each case. With a target folder that path gives
    // way and the item lands in local/evil; without one the contents of evil go straight into
    // `local`, so the refused level is "sub" and not "evil/sub".
    Json target = c.use_dir ? Json{{"dir", local.string()}} : Json::object();
    auto down = call("sftp_download_batch", {{"transferId", "s" + std::to_string(n)}, {"items", {item}}, {"target", target}});
    // A link on the way ends the whole batch with an error; it is not just one more entry in the
    // failures.
    ASSERT_FALSE(down.ok);
    EXPECT_EQ(down.error(), "I/O error: " + (local / c.refused_level).string() + " is a symbolic link, and links below " +
                                local.string() + " are not followed.");
    EXPECT_TRUE(fs::is_empty(outside));
  }

  // A target folder that is itself a link is used as chosen.
  fs::remove_all(outside);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, dir_ / "chosen");
  auto down = call("sftp_download_batch", {{"transferId", "s-chosen"},
                                           {"items", {{{"remotePath", (remote / "evil").string()}, {"localPath", ""}}}},
                                           {"target", {{"dir", (dir_ / "chosen").string()}}}});
  ASSERT_TRUE(down.ok) << down.value.dump();
  EXPECT_EQ(down.value, 12);
  EXPECT_EQ(slurp(outside / "evil" / "sub" / "g"), "g");
}

TEST_F(Transfers, ListedNamesThatCannotBeChildrenAreFailuresNeverPaths) {
  test::ScriptedSftpPeer peer;
  sftp::Attrs folder;
  // The folder type bit 0040000 with mode 0755; this is how the client learns that /srv/d is to be
  // listed and not opened as a file.
  folder.permissions = 0040755;
  peer.on(sftp::kStat, "/srv/d", sftp::AttrsReply{0, folder});
  peer.folder("/srv/d", {test::name_entry("a/b", 0100644, 1), test::name_entry("", 0100644, 1),
                         test::name_entry("../x", 0100644, 1), test::name_entry(".", 0040755)});
  auto s = peer.start_session();
  ASSERT_TRUE(s);
  test::add_sftp_connection(app_, kConn, *s);
  auto down = call("sftp_download_batch", {{"transferId", "n1"},
                                           {"items", {{{"remotePath", "/srv/d"}, {"localPath", ""}}}},
                                           {"target", {{"dir", dir_.string()}}}});
  ASSERT_TRUE(down.ok) << down.value.dump();
  EXPECT_EQ(down.value, 0);
  auto last = progress().back();
  // Four names are listed but three are counted: "a/b", the empty name and "../x". The entry "."
  // is an ordinary part of a listing and is passed over silently.
  EXPECT_EQ(last["skipped"], 3);
  // Only the item's own folder was made; nothing landed anywhere else.
  std::vector<fs::path> made;
  for (const auto& e : fs::recursive_directory_iterator(dir_)) made.push_back(e.path());
  EXPECT_EQ(made, std::vector<fs::path>{dir_ / "d"});
  // The bad names never reached the server either: no file was opened under any of them.
  for (auto t : peer.request_types()) EXPECT_NE(t, sftp::kOpen);
}

TEST_F(Transfers, AReadFailingHalfWayKeepsTheOldLocalFile) {
  test::ScriptedSftpPeer peer;
  // Reads of this file fail from 150000 of its 300000 bytes on, after real data has already
  // arrived. It comes first in the batch, so whole.bin also shows that the batch goes on after a
  // failure.
  peer.file("/srv/half.bin", std::string(300000, 'h'), 150000);
  peer.file("/srv/whole.bin", std::string(70000, 'w'));
  auto s = peer.start_session();
  ASSERT_TRUE(s);
  test::add_sftp_connection(app_, kConn, *s);
  std::ofstream(dir_ / "half.bin") << "the old copy";
  auto down = call("sftp_download_batch",
                   {{"transferId", "h1"},
                    {"items", {{{"remotePath", "/srv/half.bin"}, {"localPath", ""}},
                               {{"remotePath", "/srv/whole.bin"}, {"localPath", ""}}}},
                    {"target", {{"dir", dir_.string()}}}});
  ASSERT_TRUE(down.ok) << down.value.dump();
  EXPECT_EQ(down.value, 1);
  EXPECT_EQ(slurp(dir_ / "half.bin"), "the old copy");
  EXPECT_EQ(slurp(dir_ / "whole.bin"), std::string(70000, 'w'));
  auto last = progress().back();
  EXPECT_EQ(last["skipped"], 1);
  ASSERT_EQ(last["failures"].size(), 1u);
  EXPECT_EQ(last["failures"][0].get<std::string>().rfind("half.bin: I/O error: ", 0), 0u) << last["failures"][0];
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<fs::path>{"half.bin", "whole.bin"}));
  // Both handles were closed.
  std::size_t closes = 0;
  for (auto t : peer.request_types()) closes += t == sftp::kClose;
  EXPECT_EQ(closes, 2u);
}

}  // namespace
}  // namespace hv
