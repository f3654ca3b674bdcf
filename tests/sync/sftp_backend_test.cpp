// The SFTP back-end against a real sshd: the connection request, the host-key check of a
// connection of its own, the download's "no vault", and uploads that replace the blob whole.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>

#include "fixtures/sshd_fixture.h"
#include "lib/encoding.h"
#include "ssh/host_key_check.h"
#include "support/run_task.h"
#include "sync/storage_backend.h"
#include "sync/sftp_backend.h"
#include "sync/sync_device.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using test::SshdFixture;
using test::SshdOptions;

// Points HOME (and with it the known_hosts every connection checks) at a folder of its own.
class ScopedHome {
 public:
  ScopedHome() {
    // The old value is copied before setenv replaces it. old_ stays empty when HOME was not set,
    // which the destructor needs to know.
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", dir_.path().c_str(), 1);
    // Only the .ssh folder is made. Whether known_hosts exists, and what it holds, is up to the
    // test.
    fs::create_directories(known_hosts().parent_path());
  }
  // HOME is put back before the members are destroyed, so it no longer names the scratch folder
  // when that folder is removed. A HOME that was unset becomes unset again, not empty.
  ~ScopedHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  fs::path known_hosts() const { return dir_.path() / ".ssh" / "known_hosts"; }

 private:
  test::TempDir dir_{"halvaran-sync-home"};
  std::optional<std::string> old_;
};

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
// The test process writes the file and then gives it to the login account, so the server treats it
// as the account's own. Giving a file away needs root.
void write_file(const fs::path& p, std::string_view text, uid_t uid, gid_t gid) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  if (::chown(p.c_str(), uid, gid) != 0) throw std::runtime_error("chown " + p.string());
}
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
// Iteration order is unspecified, hence the sort. Names with a leading dot are listed too, so a
// leftover temporary or aside file shows up in the comparisons.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
// Tells a replaced file from one written in place. A new file that is renamed over the old one
// exists beside it for a while, so the two cannot share a number. 0 means that the path could not
// be examined.
ino_t inode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}
// Success is turned into text as well, so one EXPECT_EQ covers both outcomes and a failing test
// prints the actual error.
std::string error_of(const AppResult<void>& r) { return r ? std::string("(success)") : r.error().display(); }
template <class T>
std::string error_of(const AppResult<T>& r) {
  return r ? std::string("(success)") : r.error().display();
}

TEST(SftpSyncParams, BuiltFromTheSettings) {
  SyncConfig c;
  c.provider = "sftp";
  c.endpoint = "  files.example:2222 \t";
  c.username = " u ";
  c.password = secure_copy("pw");
  ConnectParams p = sftp_sync_connect_params(c);
  // Blanks around the endpoint are trimmed, but a port written into it is not split off: the host
  // keeps ":2222" and the port stays at its default of 22. The user name is passed on with its
  // blanks.
  EXPECT_EQ(p.host, "files.example:2222");
  EXPECT_EQ(p.port, 22);
  EXPECT_EQ(p.username, " u ");
  EXPECT_EQ(p.auth_method, "password");
  ASSERT_TRUE(p.password);
  EXPECT_EQ(std::string_view(*p.password), "pw");
  EXPECT_EQ(p.keep_alive_secs, 0u);
  EXPECT_EQ(p.cols, 80u);
  EXPECT_EQ(p.rows, 24u);
  EXPECT_TRUE(p.jump_hosts.empty());
  EXPECT_FALSE(p.shell);

  c.port = 2200;
  // An empty key still counts as a key. Presence decides the method, not content, so key wins here
  // although a password is set as well; the same holds for an empty key path below.
  c.private_key = secure_copy("");
  p = sftp_sync_connect_params(c);
  EXPECT_EQ(p.port, 2200);
  EXPECT_EQ(p.auth_method, "key");
  c.private_key.reset();
  c.private_key_path = "";
  EXPECT_EQ(sftp_sync_connect_params(c).auth_method, "key");
}

class SftpSync : public ::testing::Test {
 protected:
  // Subclasses pass options here to run the same fixture against a differently configured server.
  explicit SftpSync(SshdOptions opts = {}) : sshd_(std::move(opts)) {}
  void SetUp() override {
    // The server's key is recorded before the first connection, so tests start with a known host
    // unless they change the file.
    sshd_.write_known_hosts(home_.known_hosts());
    dir_ = sshd_.scratch_dir();
  }
  // Key login; the folder is the scratch folder, named relative to the start folder (the
  // account's home) so that the server resolves it.
  SyncConfig config() const { return config_at(dir_.filename().string() + "/"); }
  SyncConfig config_at(std::optional<std::string> remote_path) const {
    SyncConfig c;
    c.provider = "sftp";
    // The blanks are deliberate: every test that connects with these settings also depends on the
    // host being trimmed.
    c.endpoint = " " + sshd_.host() + " ";
    c.port = static_cast<std::uint16_t>(sshd_.port());
    c.username = sshd_.user();
    c.private_key_path = sshd_.private_key_path().string();
    c.remote_path = std::move(remote_path);
    return c;
  }
  fs::path blob_path() const { return dir_ / "halvaran-vault.enc"; }
  void put_blob(std::string_view text) const { write_file(blob_path(), text, sshd_.account().uid, sshd_.account().gid); }

  // home_ comes first, so HOME is redirected before the server is set up and is restored only
  // after the server fixture is gone.
  ScopedHome home_;
  SshdFixture sshd_;
  fs::path dir_;
};

TEST_F(SftpSync, MissingFileIsNoneThenUploadsRoundTripAndReplaceWhole) {
  auto none = test::run_task(sftp_download_vault(config()));
  ASSERT_TRUE(none) << none.error().display() << sshd_.log();
  // The result succeeded but holds no value: a missing file is an answer, not an error.
  EXPECT_FALSE(none->has_value());

  std::string first(70'000, 'a');
  // A zero byte near the start would cut the blob short wherever it was handled as a C string.
  first[5] = '\0';
  // The last argument says that this is a first upload, one that expects no blob in the storage
  // and is refused when there is one.
  ASSERT_EQ(error_of(test::run_task(sftp_upload_vault(config(), bytes(first), true))), "(success)");
  EXPECT_EQ(read_file(blob_path()), first);
  auto got = test::run_task(sftp_download_vault(config()));
  ASSERT_TRUE(got && got->has_value()) << error_of(got);
  EXPECT_EQ(**got, bytes(first));

  // 0640 differs from the 0644 that a new file gets on this server, so finding it after the upload
  // proves that the mode was carried over from the old blob.
  ASSERT_EQ(::chmod(blob_path().c_str(), 0640), 0);
  // The second round uploads nothing at all, which must leave a file of zero bytes and not remove
  // it.
  for (std::string next : {std::string("second"), std::string()}) {
    ino_t before = inode_of(blob_path());
    ASSERT_EQ(error_of(test::run_task(sftp_upload_vault(config(), bytes(next), false))), "(success)");
    EXPECT_EQ(read_file(blob_path()), next);
    // A new inode shows that the blob was replaced by another file and not overwritten, so a
    // reader never meets a half-written one.
    EXPECT_NE(inode_of(blob_path()), before);
    EXPECT_EQ(folder_names(dir_), std::vector<std::string>{"halvaran-vault.enc"});
    EXPECT_EQ(fs::status(blob_path()).permissions() & fs::perms::all, fs::perms(0640));
    struct stat st{};
    ASSERT_EQ(::stat(blob_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, sshd_.account().uid);
  }
  auto empty = test::run_task(sftp_download_vault(config()));
  ASSERT_TRUE(empty && empty->has_value());
  // An empty blob comes back as a present, empty value, unlike the missing file at the start of
  // this test.
  EXPECT_TRUE((*empty)->empty());
  // Every transfer's connection ended with it.
  EXPECT_TRUE(sshd_.wait_for_no_connections());
}

TEST_F(SftpSync, ANewBlobGetsTheServersDefaultMode) {
  ASSERT_EQ(error_of(test::run_task(sftp_upload_vault(config(), bytes("v"), true))), "(success)");
  // sshd's sftp creates files 0666 less its umask (022 for this server).
  EXPECT_EQ(fs::status(blob_path()).permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(SftpSync, AFirstUploadRacingABlobThatAppearedIsRefused) {
  // Plays the other device that stored its vault after this one had found the storage empty.
  put_blob("theirs");
  auto r = test::run_task(sftp_upload_vault(config(), bytes("ours"), true));
  EXPECT_EQ(error_of(r), "The sync storage holds a vault after all: sync again.");
  EXPECT_EQ(read_file(blob_path()), "theirs");
  // The refused upload must also leave no temporary behind.
  EXPECT_EQ(folder_names(dir_), std::vector<std::string>{"halvaran-vault.enc"});
}

TEST_F(SftpSync, AnAsideBlobStandsInForAMissingBlob) {
  // What a replacement cut between its renames leaves: an older aside and the newest one.
  const fs::path older = dir_ / ".halvaran-vault.enc.0000000000000001.aside";
  const fs::path newest = dir_ / ".halvaran-vault.enc.0000000000000002.aside";
  write_file(older, "older", sshd_.account().uid, sshd_.account().gid);
  write_file(newest, "newest", sshd_.account().uid, sshd_.account().gid);
  write_file(dir_ / ".halvaran-0000000000000003.tmp", "partly written", sshd_.account().uid, sshd_.account().gid);
  fs::create_directory(dir_ / ".halvaran-vault.enc.0000000000000009.aside");  // not a file: never read
  const auto an_hour_ago = fs::last_write_time(newest) - std::chrono::hours(1);
  // The older aside is set back by an hour, so its modification time and its name agree on which
  // of the two is newest.
  fs::last_write_time(older, an_hour_ago);
  auto got = test::run_task(sftp_download_vault(config()));
  ASSERT_TRUE(got && got->has_value()) << error_of(got);
  EXPECT_EQ(**got, bytes("newest"));

  // A first upload would go over what the asides hold.
  EXPECT_EQ(error_of(test::run_task(sftp_upload_vault(config(), bytes("first"), true))),
            "The sync storage holds a vault after all: sync again.");
  // The refusal must not repair anything either: the asides stay where they are and no blob
  // appears.
  EXPECT_FALSE(fs::exists(blob_path()));
  // Any other upload puts its blob in place and removes them; temporaries are not its own.
  ASSERT_EQ(error_of(test::run_task(sftp_upload_vault(config(), bytes("merged"), false))), "(success)");
  EXPECT_EQ(read_file(blob_path()), "merged");
  // The two aside files are gone. The folder with an aside's name and the fresh temporary are left
  // alone.
  EXPECT_EQ(folder_names(dir_), (std::vector<std::string>{".halvaran-0000000000000003.tmp",
                                                          ".halvaran-vault.enc.0000000000000009.aside",
                                                          "halvaran-vault.enc"}));
}

TEST_F(SftpSync, AFolderTheAccountMayNotWriteIsWrittenInPlace) {
  fs::path locked = dir_ / "locked";
  fs::create_directory(locked);  // root's, 0755: no temporary can be made there
  fs::permissions(locked, fs::perms(0755));
  // The file itself belongs to the account, so it can be opened for writing even though nothing
  // can be created beside it.
  write_file(locked / "halvaran-vault.enc", "old", sshd_.account().uid, sshd_.account().gid);
  ino_t before = inode_of(locked / "halvaran-vault.enc");
  SyncConfig c = config_at(dir_.filename().string() + "/locked");
  ASSERT_EQ(error_of(test::run_task(sftp_upload_vault(c, bytes("new blob"), false))), "(success)");
  EXPECT_EQ(read_file(locked / "halvaran-vault.enc"), "new blob");
  // The same inode shows that the existing file was written in place, since no temporary could be
  // renamed over it.
  EXPECT_EQ(inode_of(locked / "halvaran-vault.enc"), before);
  // A first upload there creates the file only when there is none.
  auto first = test::run_task(sftp_upload_vault(c, bytes("first"), true));
  EXPECT_EQ(error_of(first), "The sync storage holds a vault after all: sync again.");
  EXPECT_EQ(read_file(locked / "halvaran-vault.enc"), "new blob");
}

TEST_F(SftpSync, AFileOver256MiBIsRefused) {
  put_blob("");
  // One byte over the limit: 256 MiB is 268,435,456 bytes and the file is 268,435,457.
  fs::resize_file(blob_path(), (256ull << 20) + 1);  // sparse: nothing is written
  auto r = test::run_task(sftp_download_vault(config()));
  EXPECT_EQ(error_of(r), "Sync download (SFTP): the file is larger than 256 MiB");
}

TEST_F(SftpSync, AFolderInTheFilesPlaceIsAnError) {
  fs::create_directory(blob_path());
  auto r = test::run_task(sftp_download_vault(config()));
  // Only the prefix is checked. What matters is that a folder is reported as an error and not
  // taken for "no vault".
  EXPECT_TRUE(error_of(r).starts_with("Sync download (SFTP): ")) << error_of(r);
}

TEST_F(SftpSync, RemotePathTable) {
  struct Case {
    std::optional<std::string> remote_path;
    fs::path file;
  };
  const fs::path home = sshd_.account().home;
  const std::string scratch = dir_.filename().string();
  // An absent path, an empty one, ".", "./" and even "/" all lead to the account's home. The last
  // row names a folder that does not exist yet, which the upload has to create.
  const std::vector<Case> cases = {
      {std::nullopt, home / "halvaran-vault.enc"}, {"", home / "halvaran-vault.enc"},
      {".", home / "halvaran-vault.enc"},          {"./", home / "halvaran-vault.enc"},
      {"/", home / "halvaran-vault.enc"},          {scratch + "/made/", dir_ / "made" / "halvaran-vault.enc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote_path.value_or("(absent)"));
    // The upload is not marked as a first one, although no blob exists; having nothing to replace
    // must not make it fail.
    ASSERT_EQ(error_of(test::run_task(sftp_upload_vault(config_at(c.remote_path), bytes("blob"), false))), "(success)");
    EXPECT_EQ(read_file(c.file), "blob");
    auto got = test::run_task(sftp_download_vault(config_at(c.remote_path)));
    ASSERT_TRUE(got && got->has_value()) << error_of(got);
    // The first five rows share one file. Without the removal, a blob left by an earlier row could
    // satisfy a later one.
    fs::remove(c.file);
  }
  // Only the last folder of the path is created. Here "a" is missing as well, so the upload fails
  // and must not leave "a" behind.
  auto deep = test::run_task(sftp_upload_vault(config_at(scratch + "/a/b"), bytes("blob"), false));
  EXPECT_TRUE(error_of(deep).starts_with("Sync upload (SFTP): No such file")) << error_of(deep);
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

TEST_F(SftpSync, AnEmptyPrivateKeyFailsTheLogin) {
  SyncConfig c = config();
  c.private_key_path.reset();
  // The key is present but empty, so key login is chosen and fails. The error has to be of the
  // login kind, not a file or connection error.
  c.private_key = secure_copy("");
  auto r = test::run_task(sftp_download_vault(c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Auth) << r.error().display();
}

TEST_F(SftpSync, PasswordLogin) {
  SyncConfig c = config();
  // The key path has to go, because a path that is set selects key login even when there is a
  // password.
  c.private_key_path.reset();
  c.password = secure_copy(sshd_.password());
  ASSERT_EQ(error_of(test::run_task(sftp_upload_vault(c, bytes("pw"), true))), "(success)");
  EXPECT_EQ(read_file(blob_path()), "pw");
}

TEST_F(SftpSync, AChangedHostKeyFailsBeforeAnyFileIsTouched) {
  put_blob("stored");
  // Another server's key under this server's name.
  SshdFixture other;
  // known_hosts names a host on a port other than 22 as [host]:port. Truncating drops the right
  // key, so the only entry for this server is the other server's key.
  std::ofstream(home_.known_hosts(), std::ios::trunc)
      << fmt::format("[{}]:{} {}\n", sshd_.host(), sshd_.port(), other.host_public_key("ed25519"));
  for (bool upload : {false, true}) {
    AppError::Kind kind = upload ? test::run_task(sftp_upload_vault(config(), bytes("x"), false)).error().kind()
                                 : test::run_task(sftp_download_vault(config())).error().kind();
    EXPECT_EQ(kind, AppError::Kind::HostKeyChanged);
  }
  // The refused connection also records the conflict under host and port. The registry is shared
  // by the whole process, so the next line removes the entry before it can reach another test.
  EXPECT_TRUE(HostKeyConflictRegistry::instance().get(sshd_.host(), static_cast<std::uint16_t>(sshd_.port())));
  HostKeyConflictRegistry::instance().remove(sshd_.host(), static_cast<std::uint16_t>(sshd_.port()));
  EXPECT_EQ(read_file(blob_path()), "stored");
  EXPECT_EQ(folder_names(dir_), std::vector<std::string>{"halvaran-vault.enc"});
}

TEST_F(SftpSync, ANewHostIsLearnedOnce) {
  // Deletes what SetUp wrote, so the server is unknown to the first connection.
  fs::remove(home_.known_hosts());
  ASSERT_EQ(error_of(test::run_task(sftp_upload_vault(config(), bytes("v"), true))), "(success)");
  auto got = test::run_task(sftp_download_vault(config()));
  ASSERT_TRUE(got && got->has_value()) << error_of(got);
  std::string text = read_file(home_.known_hosts());
  std::string prefix = fmt::format("[{}]:{} ", sshd_.host(), sshd_.port());
  std::istringstream lines(text);
  std::vector<std::string> entries;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) entries.push_back(line);
  // The upload learns the key and the download must find it. Two entries would mean that the
  // second connection did not recognise the host.
  ASSERT_EQ(entries.size(), 1u) << text;
  EXPECT_TRUE(entries[0].starts_with(prefix)) << text;
}

TEST_F(SftpSync, AFullFolderLeavesTheOldBlobByteForByte) {
  fs::path small = dir_ / "small";
  fs::create_directory(small);
  // The file system holds 64 KiB: enough for the old blob of 20,000 bytes, but not for the new one
  // of 1 MiB. Mounting needs root.
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << std::strerror(errno);
  // Unmounts on every way out, including a failed ASSERT, and before the fixture's own members are
  // destroyed. The lazy detach works even while the server still has something open there.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  // Without this the folder would be root's and the upload would write the blob in place, as in
  // the locked-folder test, so running out of space would damage the old blob.
  ASSERT_EQ(::chown(small.c_str(), sshd_.account().uid, sshd_.account().gid), 0);
  std::string old(20'000, 'o');
  write_file(small / "halvaran-vault.enc", old, sshd_.account().uid, sshd_.account().gid);
  auto r = test::run_task(sftp_upload_vault(config_at(dir_.filename().string() + "/small"),
                                            std::vector<std::uint8_t>(1 << 20, 'n'), false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io) << r.error().display();
  EXPECT_EQ(read_file(small / "halvaran-vault.enc"), old);
  // The partly written temporary has to be removed after the failure, or it would go on filling
  // the folder.
  EXPECT_EQ(folder_names(small), std::vector<std::string>{"halvaran-vault.enc"});
}

TEST_F(SftpSync, TwoUploadsAtOnceLeaveOneWholeBlob) {
  put_blob("old");
  // Each blob is 3 MiB of a single letter, so any mixture of the two uploads would match neither.
  std::vector<std::uint8_t> a(3 << 20, 'A'), b(3 << 20, 'B');
  // The tasks hold the settings by reference while they run.
  const SyncConfig ca = config(), cb = config();
  auto fa = test::start_task(sftp_upload_vault(ca, a, false));
  auto fb = test::start_task(sftp_upload_vault(cb, b, false));
  auto ra = fa.get();
  auto rb = fb.get();
  // One upload may lose the race and fail, but not both.
  EXPECT_TRUE(ra || rb) << error_of(ra) << " / " << error_of(rb);
  std::string stored = read_file(blob_path());
  EXPECT_TRUE(stored == std::string(a.begin(), a.end()) || stored == std::string(b.begin(), b.end()))
      << stored.size();
  EXPECT_EQ(folder_names(dir_), std::vector<std::string>{"halvaran-vault.enc"});
}

// Without posix-rename the server has only the plain rename, which does not go over an existing
// file. The old blob must therefore step aside first, and the tests on this fixture take that
// longer way.
class SftpSyncWithoutPosixRename : public SftpSync {
 protected:
  SftpSyncWithoutPosixRename() : SftpSync(options()) {}
  // Static, because it runs to build the argument of the base constructor, before this object's
  // own part exists.
  static SshdOptions options() {
    SshdOptions o;
    o.config = {"Subsystem sftp internal-sftp -P posix-rename"};
    return o;
  }
};

TEST_F(SftpSyncWithoutPosixRename, StillReplacesAndKeepsTheMode) {
  put_blob("old");
  ASSERT_EQ(::chmod(blob_path().c_str(), 0600), 0);
  ino_t before = inode_of(blob_path());
  ASSERT_EQ(error_of(test::run_task(sftp_upload_vault(config(), bytes("new"), false))), "(success)");
  EXPECT_EQ(read_file(blob_path()), "new");
  // The new inode shows that the blob was still replaced by another file and not written in place
  // when the better rename is missing.
  EXPECT_NE(inode_of(blob_path()), before);
  EXPECT_EQ(fs::status(blob_path()).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(folder_names(dir_), std::vector<std::string>{"halvaran-vault.enc"});
}

// A server whose "sftp" subsystem is the given Python script (kept for the whole run: the
// fixture is made once per test, the script once per program).
SshdOptions python_subsystem(const std::string& tag, const char* script_text) {
  // Being static, the folders outlive the fixtures and are removed when the program ends. The tag
  // is the key, so two different scripts need two different tags, or the later one overwrites the
  // earlier.
  static std::map<std::string, std::unique_ptr<test::TempDir>> dirs;
  auto& dir = dirs[tag];
  if (!dir) dir = std::make_unique<test::TempDir>(tag);
  fs::path script = dir->path() / "subsystem.py";
  std::ofstream(script, std::ios::trunc) << script_text;
  // The server runs the script as the login account, which therefore needs to enter the folder and
  // read the file.
  fs::permissions(dir->path(), fs::perms(0755));
  fs::permissions(script, fs::perms(0755));
  SshdOptions o;
  o.config = {"Subsystem sftp /usr/bin/python3 " + script.string()};
  return o;
}

// OpenSSH's sftp-server without posix-rename behind a relay that cuts the connection when
// the second RENAME request of the session arrives, before the server sees it: between
// moving the old blob aside and moving the new one into its place.
const char* kCuttingRelay = R"PY(
import os, struct, subprocess, sys, threading
child = subprocess.Popen(["/usr/lib/openssh/sftp-server", "-P", "posix-rename"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
def pump():
    while True:
        d = child.stdout.read1(65536)
        if not d:
            os._exit(0)
        sys.stdout.buffer.write(d)
        sys.stdout.buffer.flush()
threading.Thread(target=pump, daemon=True).start()
renames = 0
i = sys.stdin.buffer
while True:
    h = i.read(4)
    if len(h) < 4:
        break
    body = i.read(struct.unpack(">I", h)[0])
    if body[0] == 18:
        renames += 1
        if renames == 2:
            child.kill()
            os._exit(1)
    child.stdin.write(h + body)
    child.stdin.flush()
)PY";

// The server behind the relay does not offer posix-rename, so replacing a blob takes two plain
// renames, and those are what the relay counts. An extended rename would pass uncounted and the
// cut would never come.
class SftpSyncCutBetweenRenames : public SftpSync {
 protected:
  SftpSyncCutBetweenRenames() : SftpSync(python_subsystem("halvaran-cut", kCuttingRelay)) {}
};

TEST_F(SftpSyncCutBetweenRenames, LeavesTheWholeOldBlobUnderOneOfItsNamesAndTheNextPassKeepsIt) {
  // The two vaults share no session, so only a true merge can end with both ids.
  const Json stored{{"revision", 2}, {"updatedAt", 200}, {"sessions", {{{"id", "remote"}, {"updatedAt", 5}}}}};
  const Json local{{"revision", 1}, {"updatedAt", 100}, {"sessions", {{{"id", "local"}, {"updatedAt", 6}}}}};
  test::SyncDevice device("master password 1", local);
  // Sealed with the device's own password; otherwise the pass below could not open the blob.
  auto sealed = seal_vault_with_password(stored, device.password());
  ASSERT_TRUE(sealed);
  const std::string old(sealed->begin(), sealed->end());
  put_blob(old);
  // The upload is plain filler and no sealed vault. If any of it were later taken for the blob,
  // opening it would fail.
  auto r = test::run_task(sftp_upload_vault(config(), std::vector<std::uint8_t>(60'000, 'n'), false));
  ASSERT_FALSE(r);
  // Looks for the old bytes under any name, since the point is that one complete copy survives
  // wherever the cut came.
  std::vector<std::string> whole;
  for (const auto& name : folder_names(dir_))
    if (read_file(dir_ / name) == old) whole.push_back(name);
  ASSERT_EQ(whole.size(), 1u) << fmt::format("{}", fmt::join(folder_names(dir_), ", "));
  // The cut came where it was meant to: the old blob had stepped aside.
  EXPECT_TRUE(whole[0].starts_with(".halvaran-vault.enc.") && whole[0].ends_with(".aside")) << whole[0];
  EXPECT_FALSE(fs::exists(blob_path()));

  // The cut upload's temporary stays: no one can tell it from another upload's under way.
  std::vector<std::string> after_cut = folder_names(dir_);
  // What remains is what the cut upload left besides the aside. These names are expected to be
  // there still after the next pass.
  std::erase(after_cut, whole[0]);

  // The next pass reads the aside blob as the stored vault and merges it, where a first
  // upload would have gone over it; its upload then removes the aside.
  auto pass = device.call("sync_now", test::sftp_sync_settings(sshd_, dir_), {{"payload", local}});
  ASSERT_TRUE(pass.ok) << pass.error();
  EXPECT_EQ(pass.value["status"], "merged") << pass.value.dump();
  // The expected folder is now the leftovers plus the blob under its proper name, without the
  // aside.
  after_cut.push_back("halvaran-vault.enc");
  std::sort(after_cut.begin(), after_cut.end());
  EXPECT_EQ(folder_names(dir_), after_cut);
  std::string now = read_file(blob_path());
  auto merged = device.open(std::vector<std::uint8_t>(now.begin(), now.end()));
  ASSERT_TRUE(merged) << merged.error().display();
  std::vector<std::string> ids;
  for (const auto& e : (*merged)["sessions"]) ids.push_back(e["id"].get<std::string>());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"local", "remote"})) << merged->dump();
}

// An SFTP server that answers every request with "Permission denied" whose message speaks
// of a missing file.
const char* kDenyingServer = R"PY(
import struct, sys
i, o = sys.stdin.buffer, sys.stdout.buffer
def s(t):
    d = b"" if t is None else t.encode()
    return struct.pack(">I", len(d)) + d
while True:
    h = i.read(4)
    if len(h) < 4:
        break
    body = i.read(struct.unpack(">I", h)[0])
    if body[0] == 1:
        out = bytes([2]) + struct.pack(">I", 3)
    else:
        out = bytes([101]) + body[1:5] + struct.pack(">I", 3) + s("No such file or directory") + s("")
    o.write(struct.pack(">I", len(out)) + out)
    o.flush()
)PY";

// A link that leads nowhere where the blob belongs is "no such file" to an open, but it is
// no empty storage: a first upload could never replace it, so every sync would be told to
// sync again for ever. Both directions say what is there, and the link stays.
TEST_F(SftpSync, ALinkThatLeadsNowhereIsNamedAsNoRegularFile) {
  struct LinkCase {
    const char* name;
    const char* target;
  };
  // The first link points to a name that does not exist, the second to itself. Opening them fails
  // for different reasons, yet both must give the same message.
  const LinkCase cases[] = {{"Dangling", "no-such-target"}, {"Loop", "halvaran-vault.enc"}};
  const std::string what = fmt::format("{}/halvaran-vault.enc is not a regular file (a symbolic link that leads to no file)",
                                       dir_.filename().string());
  for (const auto& c : cases) {
    // Removes the link itself and not its target, so the second case starts clean. In the first
    // round there is nothing to remove.
    fs::remove(blob_path());
    fs::create_symlink(c.target, blob_path());
    EXPECT_EQ(error_of(test::run_task(sftp_download_vault(config()))), "Sync download (SFTP): " + what) << c.name;
    for (bool first : {true, false})
      EXPECT_EQ(error_of(test::run_task(sftp_upload_vault(config(), bytes("v"), first))), "Sync upload (SFTP): " + what)
          << c.name << " first upload " << first;
    // is_symlink looks at the link without following it; fs::exists would say no for both.
    EXPECT_TRUE(fs::is_symlink(blob_path())) << c.name;
    EXPECT_EQ(folder_names(dir_), std::vector<std::string>{"halvaran-vault.enc"}) << c.name;
  }
}

// A cut upload leaves its temporary. Ours that are more than a day old go with the next
// upload; a younger one may be another upload's, and names of other making stay.
TEST_F(SftpSync, AnUploadRemovesOurTemporariesOlderThanADay) {
  put_blob("old");
  const auto now = fs::file_time_type::clock::now();
  struct Leftover {
    std::string name;
    std::chrono::hours age;
    bool removed;
  };
  // Ages of 25 and 23 hours sit on either side of the one-day limit. The others are old enough but
  // differ in the name: capital letters, 15 digits instead of 16, a further suffix, or no prefix.
  // Only 16 lowercase hex digits between the prefix and ".tmp" count as ours.
  const Leftover leftovers[] = {
      {".halvaran-0123456789abcdef.tmp", std::chrono::hours(25), true},
      {".halvaran-00000000000000ff.tmp", std::chrono::hours(24 * 40), true},
      {".halvaran-fedcba9876543210.tmp", std::chrono::hours(23), false},
      {".halvaran-0123456789ABCDEF.tmp", std::chrono::hours(48), false},
      {".halvaran-0123456789abcde.tmp", std::chrono::hours(48), false},
      {".halvaran-0123456789abcdef.tmp.keep", std::chrono::hours(48), false},
      {"notes.tmp", std::chrono::hours(48), false},
  };
  std::vector<std::string> kept = {"halvaran-vault.enc"};
  for (const auto& l : leftovers) {
    write_file(dir_ / l.name, "partial", sshd_.account().uid, sshd_.account().gid);
    // The time is set after the write, which would otherwise reset it to the present.
    fs::last_write_time(dir_ / l.name, now - l.age);
    if (!l.removed) kept.push_back(l.name);
  }
  std::sort(kept.begin(), kept.end());
  ASSERT_EQ(error_of(test::run_task(sftp_upload_vault(config(), bytes("new"), false))), "(success)");
  EXPECT_EQ(folder_names(dir_), kept);
  EXPECT_EQ(read_file(blob_path()), "new");
}

// Apart from the opening handshake, every request to this server fails with the same status, so
// the download is refused at whatever it asks first.
class SftpSyncDenying : public SftpSync {
 protected:
  SftpSyncDenying() : SftpSync(python_subsystem("halvaran-deny", kDenyingServer)) {}
};

TEST_F(SftpSyncDenying, APermissionDeniedThatMentionsAMissingFileIsAnError) {
  auto r = test::run_task(sftp_download_vault(config()));
  // The status code has to decide and not the wording. If the text were trusted, a storage that
  // denies access would look empty, and the next sync would treat its upload as a first one.
  EXPECT_EQ(error_of(r), "Sync download (SFTP): Permission denied: No such file or directory");
}

}  // namespace
}  // namespace hv
