/*
 * Checks how a remote folder becomes a list of entries: the owner script's output is parsed into
 * id-to-name maps, and each listed name with its attributes is turned into a RemoteEntry using
 * those maps. The first tests feed these steps fixed input. The rest run list_remote_dir against
 * real SFTP server processes and compare the result with the disk. The host object carries the
 * state shared between listings, namely the open session and the owner names learnt once, so these
 * tests count opened streams and script runs to show when that state is reused or replaced.
 */
#include "sftp/listing.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/encoding.h"
#include "lib/one_shot.h"
#include "support/run_task.h"
#include "support/sftp_server_process.h"

using namespace hv;
using namespace hv::test;

namespace fs = std::filesystem;

TEST(OwnerNames, ParsesTheScriptOutput) {
  auto n = parse_owner_names(
      "root:x:0:0:root:/root:/bin/bash\n"
      "toor:x:0:0::/root:/bin/sh\n"
      "ann:x: 1000 :1000::/home/ann:/bin/sh\r\n"
      "plus:x:+7:7::/:/bin/sh\n"
      "bin:x\n"
      "bin:x:abc:1\n"
      "neg:x:-1:1\n"
      "big:x:4294967296:1\n"
      "max:x:4294967295:1\n"
      ":x:12:1\n"
      "---\n"
      "root:x:0:\n"
      "staff:x:50:ann,bob\n"
      "last:x:60");
  // The first name for an id wins, so 0 is root and not toor. Blanks around the number and a plus
  // sign are accepted, and an empty name is kept. Lines with a missing, non-numeric, negative or
  // too large id are dropped: 4294967295 still fits in 32 bits, 4294967296 does not.
  EXPECT_EQ(n.users, (std::unordered_map<std::uint32_t, std::string>{
                         {0, "root"}, {1000, "ann"}, {7, "plus"}, {4294967295u, "max"}, {12, ""}}));
  // A group line needs no more than its id field, and the last line counts without a newline at
  // its end.
  EXPECT_EQ(n.groups, (std::unordered_map<std::uint32_t, std::string>{{0, "root"}, {50, "staff"}, {60, "last"}}));
}

TEST(OwnerNames, CutAtTheFirstThreeHyphens) {
  // Without the separator everything is users; three hyphens anywhere start the groups.
  auto only_users = parse_owner_names("a:x:1:1\nb:x:2:2\n");
  EXPECT_EQ(only_users.users.size(), 2u);
  EXPECT_TRUE(only_users.groups.empty());
  // The text is cut inside the first line. "a:x:1:1:odd" is left as users and still yields a; the
  // rest is read as groups, so b lands there under id 2, while "name" and the later "---" line
  // carry no id and are dropped.
  auto cut = parse_owner_names("a:x:1:1:odd---name\nb:x:2:2\n---\nc:x:3:\n");
  EXPECT_EQ(cut.users, (std::unordered_map<std::uint32_t, std::string>{{1, "a"}}));
  EXPECT_EQ(cut.groups.at(2), "b");
  EXPECT_EQ(cut.groups.at(3), "c");
  EXPECT_TRUE(parse_owner_names("").users.empty());
  EXPECT_TRUE(parse_owner_names("garbage without colons").users.empty());
}

TEST(RemoteEntries, FieldsFromAttributes) {
  OwnerNames names;
  names.users = {{0, "root"}};
  names.groups = {{0, "wheel"}};
  // Leaves size and modification time unset, which is why the loop below expects 0 for both.
  auto with = [](std::optional<std::uint32_t> perm, std::optional<std::uint32_t> uid = {}, std::optional<std::uint32_t> gid = {}) {
    sftp::NameEntry e;
    e.filename = "n";
    e.attrs.permissions = perm;
    e.attrs.uid = uid;
    e.attrs.gid = gid;
    return e;
  };
  struct Case {
    sftp::NameEntry entry;
    const char* kind;
    const char* permissions;
    const char* owner;
    const char* group;
  };
  // The type bits choose the kind, and the low twelve bits are shown as four octal digits, so
  // 0104755 is a file with "4755". An id without a known name is shown as its number, an absent id
  // as "-". Users and groups have separate maps: 0 is root in one and wheel in the other. Without
  // permissions the kind is "other", as it is for a device.
  const Case cases[] = {
      {with(0120777), "symlink", "0777", "-", "-"},
      {with(0104755, 0, 0), "file", "4755", "root", "wheel"},
      {with(040700, 1000, 0), "directory", "0700", "1000", "wheel"},
      {with(0060660, 0, 6), "other", "0660", "root", "6"},
      {with(std::nullopt), "other", "0000", "-", "-"},
  };
  for (const auto& c : cases) {
    auto r = make_remote_entry("/srv", c.entry, names);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.permissions, c.permissions);
    EXPECT_EQ(r.owner, c.owner);
    EXPECT_EQ(r.group, c.group);
    EXPECT_EQ(r.path, "/srv/n");
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(r.modified, 0u);
  }
  // Joining a name to "/" must not double the slash. OrderedJson compares the order of the keys as
  // well as their values.
  EXPECT_EQ(to_json(make_remote_entry("/", with(0100644), names)),
            OrderedJson::parse(R"({"name":"n","path":"/n","kind":"file","size":0,"modified":0,"owner":"-","group":"-","permissions":"0644"})"));
}

TEST(RemoteEntries, OnlyPlainNamesArePaths) {
  // Joined to a folder, each of these would lead to the folder itself, out of it or more than one
  // level down.
  for (const char* bad : {"", ".", "..", "a/b", "/etc", "../x"}) EXPECT_FALSE(is_child_entry_name(bad)) << bad;
  // Just the exact names "." and ".." are special, so "..." passes, and a backslash is an ordinary
  // character in a remote name.
  for (const char* good : {"a", ".hidden", "...", "a b", "x\\y"}) EXPECT_TRUE(is_child_entry_name(good)) << good;
}

namespace {

// Gives each test a folder of its own with exactly four entries: a folder, a file, a link and a
// hidden file. The listings below count on that number.
class SftpListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hv-sftp-list-" + uuid_v4());
    fs::create_directories(dir_ / "sub");
    std::ofstream(dir_ / "file.txt") << "12345";
    fs::create_symlink("file.txt", dir_ / "link");
    std::ofstream(dir_ / ".hidden");
    // Set explicitly so that the expected "0640" does not depend on the umask.
    fs::permissions(dir_ / "file.txt", fs::perms(0640));
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// For lookups by name; the map sorts its keys, so checks on the server's order have to use the
// vector.
std::map<std::string, RemoteEntry> by_name(const std::vector<RemoteEntry>& v) {
  std::map<std::string, RemoteEntry> m;
  for (const auto& e : v) m[e.name] = e;
  return m;
}

}  // namespace

TEST_F(SftpListTest, ListsAFolderWithOwnerNamesFromTheScript) {
  auto host = std::make_shared<PipeSftpHost>();
  // The slash at the end checks the joining of paths: an entry's path is the folder as given plus
  // the name, with no second slash.
  auto folder = dir_.string() + "/";
  auto listed = run_task(list_remote_dir(host, folder));
  ASSERT_TRUE(listed) << listed.error().display();
  auto m = by_name(*listed);
  EXPECT_EQ(m.size(), 4u);  // "." and ".." are left out
  EXPECT_FALSE(m.contains("."));
  EXPECT_FALSE(m.contains(".."));
  const auto& f = m.at("file.txt");
  EXPECT_EQ(f.kind, "file");
  EXPECT_EQ(f.size, 5u);
  EXPECT_EQ(f.permissions, "0640");
  EXPECT_EQ(f.path, folder + "file.txt");
  EXPECT_GT(f.modified, 1600000000u);
  EXPECT_EQ(m.at("sub").kind, "directory");
  EXPECT_EQ(m.at("link").kind, "symlink");
  EXPECT_EQ(m.at(".hidden").kind, "file");
  // The owner is this process's user, named as the local user database names it.
  auto names = parse_owner_names(*run_local_command(std::string(kOwnerNamesScript)));
  EXPECT_EQ(f.owner, names.users.at(::getuid()));
  EXPECT_EQ(f.group, names.groups.at(::getgid()));

  // The server's order, untouched (a directory's order on disk is rarely alphabetical).
  auto session = run_task(open_sftp_session(*host));
  ASSERT_TRUE(session);
  auto raw = run_task((*session)->read_dir(folder));
  ASSERT_TRUE(raw);
  std::vector<std::string> server_order, listed_order;
  for (const auto& e : *raw)
    if (e.filename != "." && e.filename != "..") server_order.push_back(e.filename);
  for (const auto& e : *listed) listed_order.push_back(e.name);
  EXPECT_EQ(listed_order, server_order);

  // The names are learnt once per connection.
  ASSERT_TRUE(run_task(list_remote_dir(host, dir_.string())));
  // One script run and one stream after two listings show that both the names and the session are
  // kept on the host.
  EXPECT_EQ(host->execs_run(), 1);
  EXPECT_EQ(host->streams_opened(), 1);
}

TEST_F(SftpListTest, EmptyFolderAndMissingFolder) {
  auto host = std::make_shared<PipeSftpHost>();
  auto empty = run_task(list_remote_dir(host, (dir_ / "sub").string()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto missing = run_task(list_remote_dir(host, (dir_ / "nope").string()));
  ASSERT_FALSE(missing);
  // A missing folder is an answer from a working server, so the error goes straight to the caller.
  EXPECT_EQ(missing.error().display(), "SFTP error: No such file: No such file");
  // Not a broken session: nothing was reopened.
  EXPECT_EQ(host->streams_opened(), 1);
}

TEST_F(SftpListTest, WithoutAShellNothingRunsAndOwnersAreNumbers) {
  // Built with false, the host offers no shell, so there is nowhere to run the script; the listing
  // still succeeds over SFTP alone.
  auto host = std::make_shared<PipeSftpHost>(false);
  auto listed = run_task(list_remote_dir(host, dir_.string()));
  ASSERT_TRUE(listed);
  EXPECT_EQ(host->execs_run(), 0);
  EXPECT_EQ(by_name(*listed).at("file.txt").owner, std::to_string(::getuid()));
  EXPECT_EQ(by_name(*listed).at("file.txt").group, std::to_string(::getgid()));
}

TEST_F(SftpListTest, AKilledSessionIsReplacedOnceAndTheFolderReadAgain) {
  auto host = std::make_shared<PipeSftpHost>();
  ASSERT_TRUE(run_task(list_remote_dir(host, dir_.string())));
  ASSERT_EQ(host->server_pids().size(), 1u);
  ::kill(host->server_pids()[0], SIGKILL);
  // The listing finds the stream dead, opens a second one and reads the folder again, so the
  // caller sees a normal result and no error.
  auto listed = run_task(list_remote_dir(host, dir_.string()));
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->size(), 4u);
  EXPECT_EQ(host->streams_opened(), 2);
  // The cached names stayed: the script ran only for the first listing.
  EXPECT_EQ(host->execs_run(), 1);
}

TEST_F(SftpListTest, WhenTheReopenFailsItsErrorIsTheResult) {
  auto host = std::make_shared<PipeSftpHost>();
  ASSERT_TRUE(run_task(list_remote_dir(host, dir_.string())));
  ::kill(host->server_pids()[0], SIGKILL);
  // Set after the first listing has opened its stream, so the failure hits the replacement. The
  // caller gets this error rather than the one from the broken read.
  host->fail_next_open("Socket error: disconnected");
  auto listed = run_task(list_remote_dir(host, dir_.string()));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), "SSH error: Socket error: disconnected");
  // The dead session must not stay in the slot, where a later listing would pick it up.
  EXPECT_FALSE(slot_holds_session(*host));
}

TEST_F(SftpListTest, WhenTheReadOnTheFreshSessionFailsTooThereIsNoThirdRead) {
  auto host = std::make_shared<PipeSftpHost>();
  ASSERT_TRUE(run_task(list_remote_dir(host, dir_.string())));
  ::kill(host->server_pids()[0], SIGKILL);
  // From now on every server answers INIT with VERSION 3 and hangs up at the first request.
  host->set_server({"/bin/sh", "-c",
                    "head -c 9 >/dev/null; printf '\\000\\000\\000\\005\\002\\000\\000\\000\\003'; head -c 1 >/dev/null"});
  // The killed session leads to a second stream, whose handshake succeeds but whose first request
  // fails. That second failure is returned as it is, which stops a server that keeps hanging up
  // from causing endless reopening.
  auto listed = run_task(list_remote_dir(host, dir_.string()));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), "SFTP error: Connection lost: the SFTP stream ended");
  EXPECT_EQ(host->streams_opened(), 2);
  // The next listing finds the second dead session and replaces it once more.
  auto next = run_task(list_remote_dir(host, dir_.string()));
  ASSERT_FALSE(next);
  // This listing tried the dead session first, at no cost in streams, and opened one replacement:
  // 2 + 1 = 3.
  EXPECT_EQ(host->streams_opened(), 3);
}

TEST_F(SftpListTest, AScriptThatDoesNotAnswerInTimeLeavesNumericOwnersForGood) {
  // An exec that never finishes until the test lets it go.
  auto release = std::make_shared<OneShot<int>>();
  // The replacement exec waits on the OneShot, so the test decides when the script answers instead
  // of relying on a sleep.
  auto host = std::make_shared<PipeSftpHost>(true, [release](std::string) -> Task<AppResult<std::string>> {
    co_await release->wait();
    co_return std::string("nobody:x:0:0\n");
  });
  // The limit of 100 milliseconds runs out while the script is still waiting. The result is a set
  // of empty maps, not an error, so listings can go on with numbers.
  auto names = run_task(load_owner_names(host, std::chrono::milliseconds(100)));
  EXPECT_TRUE(names->users.empty());
  EXPECT_EQ(host->execs_run(), 1);
  // Later listings neither run the script nor wait for it.
  auto listed = run_task(list_remote_dir(host, dir_.string()));
  ASSERT_TRUE(listed);
  // The empty result was kept like a real one; otherwise each listing of a slow host would wait
  // for the limit again.
  EXPECT_EQ(host->execs_run(), 1);
  EXPECT_EQ(by_name(*listed).at("file.txt").owner, std::to_string(::getuid()));
  // Lets the suspended exec finish, after the last check, so that it is not left waiting when the
  // test ends.
  release->set(1);
}

TEST_F(SftpListTest, ManyListingsAtOnceOnAFreshConnection) {
  auto host = std::make_shared<PipeSftpHost>();
  // The listings are all started before the first result is awaited, so they can meet on a host
  // that has no session yet.
  std::vector<std::future<AppResult<std::vector<RemoteEntry>>>> futures;
  for (int i = 0; i < 16; ++i)
    futures.push_back(start_task(list_remote_dir(host, dir_.string())));
  for (auto& f : futures) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->size(), 4u);
  }
  // However the sixteen overlap, one stream is opened and the others use it; two listings opening
  // at once would raise this count.
  EXPECT_EQ(host->streams_opened(), 1);
}
