// rdp_launch and rdp_close with a fake client: the connection file it is given, what it
// inherits, how its end is told, closing it with its process group, the private folder's
// refusals, a program that cannot start, and the argument refusals.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rdp/rdp_harness.h"

namespace hv {
namespace {

using namespace hv::test;

// Launches a fake client through rdp_launch and follows it to its end. The mode given to
// use_fake_client decides how the client ends, and its record shows what it was started with. A
// successful launch returns a connectionId, which the tests then use to find the rdp-exit event,
// to look up the entry in RdpState's running map and to call rdp_close. The fixture adds nothing
// to RdpHarness; the parameterised fixtures further down combine the same harness with a table of
// cases.
class RdpLaunch : public RdpHarness {};

TEST_F(RdpLaunch, ADirectLaunchHandsTheClientOnlyThePathOfItsPrivateConnectionFile) {
  use_fake_client("exit:0");
  // A descriptor left open without close-on-exec must not reach the client.
  int stray = ::open("/dev/null", O_RDONLY);
  ::testing::internal::CaptureStderr();
  auto a = launch(params());
  // The capture ends before the first assertion, so a failed launch cannot return from the test
  // with stderr still redirected.
  auto err = ::testing::internal::GetCapturedStderr();
  ::close(stray);
  ASSERT_TRUE(a.ok) << a.error();
  ASSERT_TRUE(a.value.is_object());
  auto id = a.value["connectionId"].get<std::string>();
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  // Comparing the dumped text pins the key order as well as the values. The program name goes
  // through Json so that it is quoted and escaped as in the answer.
  EXPECT_EQ(a.value.dump(),
            fmt::format(R"({{"connectionId":"{}","client":{},"viaTunnel":false}})", id,
                        Json(rdp_client_program()).dump()));
  EXPECT_EQ(err.find("rdp: "), std::string::npos) << "a direct launch writes no diagnostic line";
  EXPECT_EQ(err.find(kPassword), std::string::npos);

  auto rec = wait_record();
  ASSERT_TRUE(rec.is_object());
  ASSERT_EQ(rec["args"].size(), 1u);
  fs::path file = rec["args"][0].get<std::string>();
  EXPECT_TRUE(file.is_absolute());
  EXPECT_EQ(file.parent_path(), private_dir());
  auto name = file.filename().string();
  ASSERT_TRUE(name.starts_with("halvaran-") && name.ends_with(".rdp")) << name;
  // "halvaran-" is 9 characters and ".rdp" is 4, so taking 13 off the length leaves the UUID: a
  // name of 49 characters yields 36.
  auto file_uuid = name.substr(9, name.size() - 13);
  EXPECT_TRUE(is_uuid_v4(file_uuid)) << name;
  EXPECT_NE(file_uuid, id) << "the file's name is drawn apart from the launch id";
  EXPECT_EQ(rec["file"],
            "full address:s:10.1.2.3:3389\nusername:s:alice\ndesktopwidth:i:1920\ndesktopheight:i:1080\n"
            "dynamic resolution:i:1\naudiomode:i:0\nredirectclipboard:i:0\n");
  EXPECT_EQ(rec["regular"], true);
  // The constant is octal, so the record must hold the number 384.
  EXPECT_EQ(rec["mode"], 0600);
  EXPECT_EQ(rec["uid"], ::geteuid());
  // The stray descriptor opened above would appear here as a further number.
  EXPECT_EQ(rec["fds"], Json::array({0, 1, 2}));
  EXPECT_EQ(rec["pgid"], rec["pid"]) << "the client leads a process group of its own";
  EXPECT_EQ(rec.dump().find(kPassword), std::string::npos) << "the password reached the client";

  struct stat st {};
  // lstat does not follow links, so a link to a folder would fail the S_ISDIR check.
  ASSERT_EQ(::lstat(private_dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The end of the client is awaited first, so the check below shows that the file outlives it.
  EXPECT_EQ(exit_message(id), "the remote desktop window was closed");
  EXPECT_TRUE(fs::exists(file)) << "connection files stay where they were written";
}

// One way for the client to end: mode is handed to the fake client, message is the text the event
// must carry, and name becomes part of the test's name.
struct EndCase {
  std::string name;
  std::string mode;
  std::string message;
};
// GoogleTest finds this by the argument's namespace and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class RdpClientEnd : public RdpHarness, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RdpClientEnd, TheEventTellsHowTheClientEnded) {
  const auto& c = GetParam();
  use_fake_client(c.mode);
  auto a = launch(params());
  ASSERT_TRUE(a.ok) << a.error();
  auto id = a.value["connectionId"].get<std::string>();
  EXPECT_EQ(exit_message(id), c.message);
  EXPECT_EQ(exits(id, false).size(), 1u);
  // The dumps are compared, so the payload may hold no further key and must keep this order.
  EXPECT_EQ(shell_->events_named("rdp-exit").front().payload.dump(),
            OrderedJson({{"connectionId", id}, {"message", c.message}}).dump());
}

// The last argument turns each case name into a test name suffix, so names must be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rdp, RdpClientEnd,
    ::testing::Values(EndCase{"ExitZero", "exit:0", "the remote desktop window was closed"},
                      EndCase{"ExitOne", "exit:1", "the remote desktop client stopped: exit code: 1"},
                      EndCase{"Segfault", "signal:11", "the remote desktop client stopped: signal: 11 (SIGSEGV)"}),
    [](const auto& info) { return info.param.name; });

// In "wait" mode the client keeps running and has a child of its own, whose pid is in the record.
// Ending only the client would leave that child behind.
TEST_F(RdpLaunch, ClosingARunningClientEndsItsWholeProcessGroup) {
  use_fake_client("wait");
  auto a = launch(params());
  ASSERT_TRUE(a.ok) << a.error();
  auto id = a.value["connectionId"].get<std::string>();
  auto rec = wait_record();
  ASSERT_TRUE(rec.contains("grandchild"));
  pid_t client = rec["pid"].get<pid_t>();
  pid_t grandchild = rec["grandchild"].get<pid_t>();
  // No event has come before the close, so the "closed" message below can only be the result of
  // it.
  EXPECT_TRUE(exits(id, false).empty());

  auto c = close(id);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.value, OrderedJson(nullptr));
  EXPECT_EQ(exit_message(id), "closed");
  EXPECT_TRUE(process_gone(client));
  bool grandchild_gone = false;
  // The client's end has been told by its event, so one look was enough for it. The grandchild has
  // no event of its own and is polled instead, for 6000 rounds of 10 ms, about a minute.
  for (int i = 0; i < 6000 && !(grandchild_gone = process_gone(grandchild)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(grandchild_gone) << "the client's own child outlived the close";

  // A second close, and a close of an id never launched, change nothing.
  EXPECT_EQ(close(id).value, OrderedJson(nullptr));
  // An unknown id gets the same null answer as a known one, so a caller may close without checking
  // whether the launch still exists.
  EXPECT_EQ(close("no-such-launch").value, OrderedJson(nullptr));
  EXPECT_EQ(exits(id, false).size(), 1u);
}

TEST_F(RdpLaunch, ClosingAfterTheClientEndedByItselfEmitsNothingMore) {
  use_fake_client("exit:1");
  auto a = launch(params());
  ASSERT_TRUE(a.ok) << a.error();
  auto id = a.value["connectionId"].get<std::string>();
  EXPECT_EQ(exit_message(id), "the remote desktop client stopped: exit code: 1");
  {
    // The braces end this read access before close is called, since close has to remove the entry
    // from the same map.
    auto running = run_task(app_.state<RdpState>().running.read());
    EXPECT_EQ(running->count(id), 1u) << "the entry stays until rdp_close";
  }
  // The process is already gone, so this close only drops the entry; a "closed" event would be a
  // second end for the same launch.
  EXPECT_EQ(close(id).value, OrderedJson(nullptr));
  {
    auto running = run_task(app_.state<RdpState>().running.read());
    EXPECT_EQ(running->count(id), 0u);
  }
  // Another launch's whole life passes meanwhile: a late second event would be seen by now.
  auto b = launch(params());
  ASSERT_TRUE(b.ok) << b.error();
  (void)exit_message(b.value["connectionId"].get<std::string>());
  EXPECT_EQ(exits(id, false).size(), 1u);
}

TEST_F(RdpLaunch, TwoLaunchesHaveTwoIdsTwoFilesAndTwoClients) {
  use_fake_client("exit:0");
  auto a = launch(params());
  auto b = launch(params());
  ASSERT_TRUE(a.ok && b.ok);
  auto ida = a.value["connectionId"].get<std::string>();
  auto idb = b.value["connectionId"].get<std::string>();
  EXPECT_NE(ida, idb);
  auto recs = wait_records(2);
  ASSERT_EQ(recs.size(), 2u);
  // The records are in a keyed container, and with exactly two of them the first and the last are
  // the two clients.
  EXPECT_NE(recs.begin()->second["pid"], recs.rbegin()->second["pid"]);
  EXPECT_EQ(exit_message(ida), "the remote desktop window was closed");
  EXPECT_EQ(exit_message(idb), "the remote desktop window was closed");
  EXPECT_EQ(connection_files().size(), 2u) << "both files are left in place";
}

// A failed start is told by the error of rdp_launch itself. The caller never receives an id, so
// there must be neither an rdp-exit event nor an entry that would need closing.
TEST_F(RdpLaunch, AProgramThatCannotStartFailsTheLaunchAndLeavesNoEntry) {
  ::setenv(kRdpClientVariable, "halvaran-no-such-rdp-client", 1);
  auto a = launch(params());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "halvaran-no-such-rdp-client would not start: No such file or directory");
  EXPECT_EQ(connection_files().size(), 1u) << "the file written before the start stays";
  auto running = run_task(app_.state<RdpState>().running.read());
  EXPECT_TRUE(running->empty());
  EXPECT_TRUE(shell_->events_named("rdp-exit").empty());
}

TEST_F(RdpLaunch, TheDefaultClientIsXfreerdp) {
  // This holds only while the variable is unset or empty when the test begins.
  EXPECT_EQ(rdp_client_program(), "xfreerdp");
  ::setenv(kRdpClientVariable, "", 1);
  // An empty value counts the same as an unset one.
  EXPECT_EQ(rdp_client_program(), "xfreerdp");
  ::setenv(kRdpClientVariable, "/opt/rdp/client", 1);
  EXPECT_EQ(rdp_client_program(), "/opt/rdp/client");
}

// What may stand where the private folder goes.
struct PlantCase {
  std::string name;
  // Nothing may exist at where when this runs, or the link could not be created. The folder
  // elsewhere exists already and is used only by the link case.
  std::function<void(const fs::path& where, const fs::path& elsewhere)> plant;
};
void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }

class RdpPrivateFolder : public RdpHarness, public ::testing::WithParamInterface<PlantCase> {};

TEST_P(RdpPrivateFolder, AnythingButThisUsersClosedFolderIsRefusedAndNeverFollowed) {
  auto elsewhere = scratch_ / "elsewhere";
  fs::create_directories(elsewhere);
  // The link's target is itself a closed folder of this user, so the refusal must come from the
  // link and not from what it points to.
  fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
  GetParam().plant(private_dir(), elsewhere);
  use_fake_client("exit:0");
  auto a = launch(params());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(), fmt::format("the connection file could not be written: The temporary folder {} is not a private "
                                   "folder of this user (a folder of its own, closed to others), so nothing is put there.",
                                   private_dir().string()));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  std::error_code ec;
  // symlink_status looks at the entry itself, so the link and the plain file skip this check and
  // only the two real folders are searched for leftovers.
  if (fs::is_directory(fs::symlink_status(private_dir()))) {
    EXPECT_TRUE(fs::is_empty(private_dir(), ec));
  }
  EXPECT_TRUE(records().empty()) << "no client started";
}

INSTANTIATE_TEST_SUITE_P(
    Rdp, RdpPrivateFolder,
    ::testing::Values(PlantCase{"ALink", [](const fs::path& w, const fs::path& e) { fs::create_directory_symlink(e, w); }},
                      PlantCase{"AnotherUsersFolder",
                                [](const fs::path& w, const fs::path&) {
                                  fs::create_directory(w);
                                  fs::permissions(w, fs::perms::owner_all, fs::perm_options::replace);
                                  // Changing the owner needs root rights; without them this
                                  // assertion fails. It returns from the lambda only, and the test
                                  // body goes on. The mode was set to 0700 first, so the owner is
                                  // the one thing wrong with the folder.
                                  ASSERT_EQ(::chown(w.c_str(), 65534, 65534), 0);
                                }},
                      PlantCase{"OpenToTheGroup",
                                [](const fs::path& w, const fs::path&) {
                                  fs::create_directory(w);
                                  // This is mode 0750: the owner is right, and the group's read
                                  // and search bits alone must cause the refusal.
                                  fs::permissions(w, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                                                  fs::perm_options::replace);
                                }},
                      PlantCase{"AFile", [](const fs::path& w, const fs::path&) { write_text_file(w, "x", 0600); }}),
    [](const auto& info) { return info.param.name; });

struct ArgCase {
  std::string name;
  std::string params;  // JSON text, read with repeated keys kept
  std::string reason;  // the reader's sentence
};
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

class RdpLaunchArgs : public RdpHarness, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(RdpLaunchArgs, RefusedBeforeAnythingStarts) {
  const auto& c = GetParam();
  use_fake_client("exit:0");
  // The arguments are built as text because a Json object holds a key only once. With
  // keep_duplicates the second host reaches the reader, which can then refuse it.
  auto args = jr::parse(R"({"params":)" + c.params + "}", /*keep_duplicates=*/true);
  ASSERT_TRUE(args) << args.error();
  auto a = invoke(app_, "rdp_launch", *args);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "invalid args `params` for command `rdp_launch`: " + c.reason);
  // No connection file exists either, so the refusal comes before the launch writes anything.
  EXPECT_TRUE(connection_files().empty());
}

// Each row has a single defect. The misspelt key, for instance, comes with all six required keys,
// so its message cannot be about a missing one.
INSTANTIATE_TEST_SUITE_P(
    Rdp, RdpLaunchArgs,
    ::testing::Values(
        ArgCase{"MisspeltKey",
                R"({"host":"h","port":1,"username":"u","password":"p","width":1,"height":1,"shareClipbaord":true})",
                "unknown field `shareClipbaord`, expected one of `host`, `port`, `username`, `password`, `domain`, "
                "`width`, `height`, `acceptUnknownCertificate`, `playAudio`, `shareClipboard`, `title`"},
        ArgCase{"RepeatedKey", R"({"host":"h","host":"i","port":1,"username":"u","password":"p","width":1,"height":1})",
                "duplicate field `host`"},
        ArgCase{"NullDomain", R"({"host":"h","port":1,"username":"u","password":"p","domain":null,"width":1,"height":1})",
                "invalid type: null, expected a string"},
        ArgCase{"MissingHeight", R"({"host":"h","port":1,"username":"u","password":"p","width":1})",
                "missing field `height`"}),
    [](const auto& info) { return info.param.name; });

// Here the params key itself is absent, so the sentence differs from the "missing field" one given
// for a key inside it.
TEST_F(RdpLaunch, WithoutParamsTheCallIsRefused) {
  auto a = invoke(app_, "rdp_launch", Json::object());
  EXPECT_EQ(a.error(), "invalid args `params` for command `rdp_launch`: command rdp_launch missing required key params");
}

}  // namespace
}  // namespace hv
