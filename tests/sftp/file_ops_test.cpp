// Remote file operations, delete and delete preview against a scripted peer, for what a
// real server cannot be made to send: attributes without permissions, NAME replies without
// names, replies of the wrong kind, listed names that cannot be children. Commands are
// driven through the dispatcher, and the peer's record shows exactly what was sent.
#include <gtest/gtest.h>

#include "app/application.h"
#include "sftp/file_ops.h"
#include "sftp/packet.h"
#include "sftp/remote_delete.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "support/scripted_sftp_peer.h"

using namespace hv;
using namespace hv::test;
using namespace hv::sftp;

namespace {

const std::string kId = "6d1f0a2e-3b4c-4d5e-8f90-a1b2c3d4e5f6";

// Connects an Application to a scripted peer under kId. A test first registers replies by request
// type and path with on() or folder(), then runs a command through call() and reads the recorded
// requests.
class ScriptedPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.set_handle(std::make_shared<RecordingShell>());
    auto session = peer_.start_session();
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so *session below is
    // reached just when the session exists.
    ASSERT_TRUE(session) << session.error().display();
    add_sftp_connection(app_, kId, *session);
  }

  Answer call(const std::string& command, Json args) {
    args["connectionId"] = kId;
    return invoke(app_, command, std::move(args));
  }

  // Builds an attributes reply in which an omitted value stays absent, not zero; a mode of nullopt
  // is a peer that reports no permissions.
  AttrsReply attrs(std::optional<std::uint32_t> mode, std::optional<std::uint64_t> size = {}) {
    AttrsReply r;
    r.attrs.permissions = mode;
    r.attrs.size = size;
    return r;
  }

  Application app_;
  ScriptedSftpPeer peer_;
};

StatusReply ok() { return StatusReply{0, kOk, "", ""}; }

}  // namespace

TEST(HomeRelativePath, RewritesOnlyTheLoginFolderForms) {
  struct Case {
    const char* given;
    const char* sent;
  };
  // The empty path and "~" become ".", and a leading "~/" is cut off. So "~/" leaves an empty
  // path, and "~//x" leaves "/x", which is absolute. A tilde followed by a name, or one further
  // inside the path, is sent as it stands.
  const Case cases[] = {
      {"", "."},        {"~", "."},         {"~/", ""},         {"~/sub", "sub"},         {"~ann", "~ann"},
      {"~ann/x", "~ann/x"}, {".", "."},     {"/a/../b//c", "/a/../b//c"}, {"~//x", "/x"},   {"x/~/y", "x/~/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(home_relative_path(c.given), c.sent) << c.given;
}

TEST_F(ScriptedPeerTest, RealpathSendsTheRewrittenPathAndReadsTheFirstName) {
  NameReply two;
  // Two names are more than a path lookup needs; the second shows that the first one is taken and
  // the rest ignored.
  two.entries = {name_entry("/home/ann/sub", std::nullopt), name_entry("/elsewhere", std::nullopt)};
  // The reply is registered for "sub", so the command can succeed just if "~/sub" was rewritten
  // before sending.
  peer_.on(kRealpath, "sub", two);
  auto a = call("sftp_realpath", {{"path", "~/sub"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, "/home/ann/sub");
  ASSERT_EQ(peer_.requests().size(), 1u);
  EXPECT_EQ(peer_.requests()[0].type, kRealpath);
  EXPECT_EQ(peer_.requests()[0].path, "sub");
}

TEST_F(ScriptedPeerTest, RealpathFailuresFromTheReply) {
  struct Case {
    const char* path;
    Reply reply;
    const char* error;
  };
  // Success for a path lookup means a NAME reply with at least one name. An OK status is therefore
  // as unexpected as a handle, since it carries no path. For a refusal the message is the status
  // code's name, a colon and the peer's text, so an empty text leaves the colon and a space at the
  // end.
  const Case cases[] = {
      {"/empty", NameReply{}, "SFTP error: no file"},
      {"/handle", HandleReply{0, "h"}, "SFTP error: Unexpected packet"},
      {"/ok-status", ok(), "SFTP error: Unexpected packet"},
      {"/refused", StatusReply{0, kPermissionDenied, "denied here", ""}, "SFTP error: Permission denied: denied here"},
      {"/refused-quietly", StatusReply{0, kPermissionDenied, "", ""}, "SFTP error: Permission denied: "},
  };
  for (const auto& c : cases) {
    peer_.on(kRealpath, c.path, c.reply);
    auto a = call("sftp_realpath", {{"path", c.path}});
    EXPECT_FALSE(a.ok) << c.path;
    EXPECT_EQ(a.error(), c.error) << c.path;
  }
}

TEST_F(ScriptedPeerTest, ChmodSendsOnlyThePermissionValue) {
  struct Case {
    const char* path;
    std::optional<std::uint32_t> reported;
    std::uint32_t mode;
    std::uint32_t sent;
  };
  // The value sent is the reported mode without its low twelve bits, joined with the low twelve
  // bits of the requested mode. For 0100644 and 0044755 that is 0100000 | 04755 = 0104755. Without
  // reported permissions there are no type bits to keep, so 0170777 becomes 0777. A requested mode
  // of 0 clears the permissions but leaves the type: 0120777 becomes 0120000.
  const Case cases[] = {
      {"/file", 0100644, 0755, 0100755},
      {"/type-bits-in-mode", 0100644, 0040755 | 04000, 0104755},
      {"/no-permissions", std::nullopt, 0170777, 0777},
      {"/folder", 040700, 01777, 041777},
      {"/clear", 0120777, 0, 0120000},
  };
  for (const auto& c : cases) {
    auto reply = attrs(c.reported, 4096);
    // The size, owner and times are filled in so that copying the STAT reply back into the request
    // would show up below. A SETSTAT carrying a size, for example, asks the server to resize the
    // file.
    reply.attrs.uid = 1000;
    reply.attrs.gid = 1000;
    reply.attrs.atime = 1;
    reply.attrs.mtime = 2;
    peer_.on(kStat, c.path, reply);
    peer_.on(kSetstat, c.path, ok());
    auto a = call("sftp_chmod", {{"path", c.path}, {"mode", c.mode}});
    ASSERT_TRUE(a.ok) << c.path << ": " << a.value.dump();
    EXPECT_EQ(a.value, nullptr);
    auto sent = peer_.requests();
    ASSERT_GE(sent.size(), 2u);
    // The peer's record grows over the whole loop, so each case looks at the last two requests:
    // STAT first, because the type bits come from its reply, then SETSTAT.
    EXPECT_EQ(sent[sent.size() - 2].type, kStat);
    const auto& set = sent.back();
    EXPECT_EQ(set.type, kSetstat);
    EXPECT_EQ(set.path, c.path);
    Attrs only;
    only.permissions = c.sent;
    // Comparing the whole Attrs, not just the permissions, is what proves that no other attribute
    // was sent.
    EXPECT_EQ(set.attrs, only) << c.path;
  }
}

TEST_F(ScriptedPeerTest, ChmodOfAMissingPathSendsNoSetstat) {
  auto a = call("sftp_chmod", {{"path", "/missing"}, {"mode", 0644}});
  EXPECT_EQ(a.error(), "SFTP error: No such file: No such file");
  // No reply was scripted for this path, and the peer answered that there is no such file. The
  // command ends at that STAT error.
  EXPECT_EQ(peer_.request_types(), std::vector<std::uint8_t>{kStat});
}

TEST_F(ScriptedPeerTest, MkdirAndRenameSendTheirArgumentsUnchanged) {
  peer_.on(kMkdir, "/a//b/../c/", ok());
  peer_.on(kRename, "~/x", ok());
  ASSERT_TRUE(call("sftp_mkdir", {{"path", "/a//b/../c/"}}).ok);
  // Here "~/x" goes out as it is; the rewriting of login folder forms seen with sftp_realpath does
  // not apply to rename.
  ASSERT_TRUE(call("sftp_rename", {{"from", "~/x"}, {"to", "other/./y"}}).ok);
  auto sent = peer_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/a//b/../c/");
  // MKDIR carries no attributes, which leaves the new folder's mode to the server.
  EXPECT_EQ(sent[0].attrs, Attrs{});
  EXPECT_EQ(sent[1].type, kRename);
  EXPECT_EQ(sent[1].path, "~/x");
  EXPECT_EQ(sent[1].target, "other/./y");
}

TEST_F(ScriptedPeerTest, PreviewCountsEntriesWithoutPermissionsAsFilesAndSkipsUnusableNames) {
  peer_.on(kLstat, "/p", attrs(040755));
  // The unusable names have large sizes or a folder's mode, so counting or opening one of them
  // would visibly change the result.
  peer_.folder("/p", {name_entry(".", 040755), name_entry("..", 040755), name_entry("noperm", std::nullopt, 7),
                      name_entry("", 0100644, 100), name_entry("a/b", 040755), name_entry("/etc/x", 0100644, 100),
                      name_entry("ok", 0100644, 3)});
  // With neither mode nor size this selection counts as one file of 0 bytes.
  peer_.on(kLstat, "/bare", attrs(std::nullopt));
  auto a = call("sftp_delete_preview", {{"paths", {"/p", "/bare"}}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  // The files are noperm, ok and /bare, 3; the one folder is /p; the bytes are 7 + 3 = 10.
  // truncated tells the user that something listed was left out of the count.
  EXPECT_EQ(a.value.dump(), R"({"files":3,"directories":1,"bytes":10,"truncated":true})");
  // Nothing was asked of a path made from an unusable name.
  for (const auto& q : peer_.requests())
    if (q.type == kOpendir) {
      // "a/b" was listed with a folder's mode, so without the name check an OPENDIR for a path
      // built from it would appear here.
      EXPECT_EQ(q.path, "/p");
    }
}

TEST_F(ScriptedPeerTest, DeleteStopsAtAListedNameThatCannotBeAChild) {
  for (std::string bad : {"", "a/b", "/etc/x"}) {
    // A new peer for each name keeps the record to one round. Its session is registered under the
    // same kId, so call() reaches this peer and not the fixture's.
    ScriptedSftpPeer peer;
    auto session = peer.start_session();
    ASSERT_TRUE(session);
    add_sftp_connection(app_, kId, *session);
    peer.on(kLstat, "/d", attrs(040755));
    // The bad name stands between two good ones: the first shows that names are checked as the
    // delete gets to them, the last that nothing after the bad one is tried.
    peer.folder("/d", {name_entry("first", 0100644), name_entry(bad, 0100644), name_entry("after", 0100644)});
    peer.on(kRemove, "/d/first", ok());
    auto a = call("sftp_delete", {{"path", "/d"}, {"isDir", true}});
    EXPECT_EQ(a.error(), "The server listed “" + bad +
                             "” in “/d”, which cannot be the name of an entry there; nothing more was deleted.");
    std::vector<std::string> removed;
    for (const auto& q : peer.requests()) {
      // The folder must not be removed once the delete has stopped inside it.
      EXPECT_NE(q.type, kRmdir);
      if (q.type == kRemove) removed.push_back(q.path);
    }
    EXPECT_EQ(removed, std::vector<std::string>{"/d/first"}) << bad;
  }
}

TEST_F(ScriptedPeerTest, ArgumentErrorsSendNothing) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  // The mode has to be a whole number from 0 to 4294967295; 4294967296 is the first value too
  // large. Strings are not converted, not even "493" or "true". Each message names the argument
  // and the command at fault.
  const Case cases[] = {
      {"sftp_chmod", {{"path", "/f"}, {"mode", -1}},
       "invalid args `mode` for command `sftp_chmod`: invalid value: integer `-1`, expected u32"},
      {"sftp_chmod", {{"path", "/f"}, {"mode", 420.5}},
       "invalid args `mode` for command `sftp_chmod`: invalid type: floating point `420.5`, expected u32"},
      {"sftp_chmod", {{"path", "/f"}, {"mode", "493"}},
       "invalid args `mode` for command `sftp_chmod`: invalid type: string \"493\", expected u32"},
      {"sftp_chmod", {{"path", "/f"}, {"mode", 4294967296}},
       "invalid args `mode` for command `sftp_chmod`: invalid value: integer `4294967296`, expected u32"},
      {"sftp_chmod", {{"path", "/f"}},
       "invalid args `mode` for command `sftp_chmod`: command sftp_chmod missing required key mode"},
      {"sftp_delete", {{"path", "/f"}, {"isDir", "true"}},
       "invalid args `isDir` for command `sftp_delete`: invalid type: string \"true\", expected a boolean"},
      {"sftp_delete_preview", {{"paths", "/f"}},
       "invalid args `paths` for command `sftp_delete_preview`: invalid type: string \"/f\", expected a sequence"},
      {"sftp_rename", {{"from", "/f"}},
       "invalid args `to` for command `sftp_rename`: command sftp_rename missing required key to"},
      {"sftp_realpath", {{"path", 7}},
       "invalid args `path` for command `sftp_realpath`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(a.error(), c.error);
  }
  // Arguments are checked before the connection is used, so a bad call has no effect on the remote
  // side.
  EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(ScriptedPeerTest, AnUnknownConnectionIsNamed) {
  const std::string other = "00000000-0000-4000-8000-000000000000";
  for (const char* command : {"sftp_realpath", "sftp_mkdir", "sftp_delete_preview"}) {
    // One object serves the three commands: each finds the argument it needs, path or paths, so
    // the unknown connection is what fails. invoke() is called directly because call() would
    // overwrite the id with kId.
    Json args = {{"connectionId", other}, {"path", "/"}, {"paths", Json::array()}};
    auto a = invoke(app_, command, args);
    EXPECT_EQ(a.error(), "Connection " + other + " not found") << command;
  }
  EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(ScriptedPeerTest, ASelectedLinkIsRemovedNeverWalked) {
  peer_.on(kLstat, "/link", attrs(0120777, 4));
  peer_.on(kRemove, "/link", ok());
  // A listing is scripted for the link too, so a walk into it would get an answer and be visible
  // in the requests, rather than end in an error.
  peer_.folder("/link", {name_entry("inside", 0100644)});
  ASSERT_TRUE(call("sftp_delete", {{"path", "/link"}, {"isDir", true}}).ok);
  // The kind comes from LSTAT, which does not follow links, and overrides isDir: one REMOVE, no
  // OPENDIR and no RMDIR.
  EXPECT_EQ(peer_.request_types(), (std::vector<std::uint8_t>{kLstat, kRemove}));
  auto preview = call("sftp_delete_preview", {{"paths", {"/link"}}});
  // The 4 bytes are the link's own size from the LSTAT reply; the file listed inside is not
  // counted.
  EXPECT_EQ(preview.value.dump(), R"({"files":1,"directories":0,"bytes":4,"truncated":false})");
}
