// Opening remote files in a local program and writing them back when saved, through the
// dispatcher over a real sshd with the recording opener (and, where a real editor is
// wanted, a small editor script it starts): the events in order, uploads to exactly the
// file the copy came from, one upload for saves within one poll, failures reported as
// "error" or as the command's failure, the runnable-file refusal, and the connection gone.
#include <sys/stat.h>

#include <cstdlib>

#include "external_edit/external_edit.h"
#include "external_edit/external_edit_state.h"
#include "lib/local_names.h"
#include "sftp/staging_folders.h"
#include "sshd_app_fixture.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using test::SshdAppTest;

// The label becomes part of the test's name, where googletest accepts letters, digits and
// underscores, so the file name itself could not serve.
struct RunnableCase {
  const char* label;
  const char* name;
  bool runnable;
};

class RunnableNames : public ::testing::TestWithParam<RunnableCase> {};

// Only what follows the last dot counts: "a.tar.gz" is judged by "gz", and "notes.shx" does not
// match "sh". A dot in first place starts no extension, so ".bashrc" has none while ".config.sh"
// has "sh".
TEST_P(RunnableNames, ExtensionComparedWholeInLowerCase) {
  EXPECT_EQ(is_runnable_file_name(GetParam().name), GetParam().runnable) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Table, RunnableNames,
                         ::testing::Values(RunnableCase{"ShUpperCase", "deploy.SH", true},
                                           RunnableCase{"Desktop", "app.desktop", true},
                                           RunnableCase{"AppImage", "tool.AppImage", true},
                                           RunnableCase{"Psm1", "mod.psm1", true},
                                           RunnableCase{"DotFileWithRunnableExtension", ".config.sh", true},
                                           RunnableCase{"OnlyDotFirst", ".bashrc", false},
                                           RunnableCase{"NoDot", "Makefile", false},
                                           RunnableCase{"LastExtensionCounts", "a.tar.gz", false},
                                           RunnableCase{"ExtensionIsWholeNotPrefix", "notes.shx", false},
                                           RunnableCase{"TrailingDot", "file.", false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ExternalEditEvent, KeysInOrder) {
  ExternalEditEvent e{"/l/a.txt", "/r/a.txt", "a.txt", "error", "SFTP error: x"};
  // Compares the dumped text and not the parsed values, so a change in the order of the keys fails
  // too.
  EXPECT_EQ(to_json(e).dump(),
            R"({"localPath":"/l/a.txt","remotePath":"/r/a.txt","name":"a.txt","status":"error","message":"SFTP error: x"})");
  e.status = "opened";
  e.message.reset();
  EXPECT_TRUE(to_json(e)["message"].is_null());
}

// The connection keeps equal paths on two servers apart, and the hash of the parent folder does
// the same for equal names in two folders. The name itself stays readable for the editor, with ":"
// turned into "_".
TEST(ExternalCopyPath, ConnectionThenParentHashThenSafeName) {
  const fs::path edit = "/e";
  EXPECT_EQ(external_copy_path(edit, "c1", "/etc/hosts"), edit / "c1" / path_hash_name("/etc") / "hosts");
  EXPECT_NE(external_copy_path(edit, "c1", "/etc/hosts"), external_copy_path(edit, "c2", "/etc/hosts"));
  EXPECT_EQ(external_copy_path(edit, "c1", "/a:b.txt"), edit / "c1" / "cbf29ce484222325" / "a_b.txt");
}

// Each test drives the commands as the front end would, through call(), and then follows the
// watcher by its events, since uploads happen after the command has answered.
class ExternalEdit : public SshdAppTest {
 protected:
  test::Answer open(const std::string& remote, std::optional<std::string> program = std::nullopt,
                    const std::string& connection = kConnectionId) {
    Json args = {{"connectionId", connection}, {"remotePath", remote}};
    // The key is left out when no program is given. An empty string is still sent, because the
    // command treats it differently from a missing program.
    if (program) args["program"] = *program;
    return call("sftp_open_external", std::move(args));
  }
  // A failed ASSERT here leaves this helper alone; the calling test records the failure and goes
  // on.
  void stop(const std::string& local) { ASSERT_TRUE(call("sftp_stop_external", {{"localPath", local}}).ok); }

  std::vector<OrderedJson> edit_events() const { return payloads("sftp://external-edit"); }
  std::size_t count(std::string_view status) const {
    std::size_t n = 0;
    for (const auto& e : edit_events())
      if (e["status"] == status) ++n;
    return n;
  }
  // Waits (bounded, generously) until `n` events of this status have come.
  bool wait_for(std::string_view status, std::size_t n = 1) const {
    // The condition looks at all events since the test began, so n is a total and not a number of
    // new ones: after one error has been seen, waiting for 2 waits for one more.
    return shell_->wait_events(
        [&](const std::vector<test::RecordingShell::Event>& events) {
          std::size_t seen = 0;
          for (const auto& e : events)
            if (e.name == "sftp://external-edit" && e.payload["status"] == status) ++seen;
          return seen >= n;
        },
        std::chrono::seconds(60));
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : edit_events()) out.push_back(e["status"].get<std::string>());
    return out;
  }
  // Counts the entries under the state's lock, which is released at the end of the expression.
  // Zero means that no copy is registered as being watched.
  std::size_t registered() {
    auto& edits = app_->state<ExternalEditState>();
    return edits.stop_requested.write_blocking()->size();
  }
  // The temporary stream closes before the function returns, so the new text has left the stream's
  // buffer by then.
  static void write_file(const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), std::streamsize(text.size()));
  }
  // The command's answer does not mean that the watcher has ended; the "stopped" event does. Where
  // several watchers end in one test, the total has to be passed.
  void stop_and_wait(const std::string& local, std::size_t stopped = 1) {
    stop(local);
    ASSERT_TRUE(wait_for("stopped", stopped));
  }
};

TEST_F(ExternalEdit, AnEditorScriptSavesAndTheFileGoesBackThenStops) {
  // The editor: a program on PATH that appends a line to the file it is given.
  const fs::path bin = temp_ / "bin";
  fs::create_directories(bin);
  write_file((bin / "hv-test-editor").string(), "#!/bin/sh\nprintf 'edited\\n' >> \"$1\"\n");
  ::chmod((bin / "hv-test-editor").c_str(), 0755);
  // PATH belongs to the whole process, so the old value is kept and put back right after the open.
  // The script's folder goes in front for that one call, so that the bare program name is found.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  shell_->start_programs(true);

  auto remote = put("notes.txt", "first\n", 0640);
  auto a = open(remote, "hv-test-editor");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(a.ok) << a.value.dump();
  const std::string local = a.value.get<std::string>();
  // The command answers with the path of the local copy, which is also the key for stopping it
  // later.
  EXPECT_EQ(fs::path(local), external_copy_path(edit_folder(temp_), kConnectionId, remote));
  ASSERT_EQ(shell_->opened().size(), 1u);
  EXPECT_EQ(shell_->opened()[0].path, fs::path(local));
  EXPECT_EQ(shell_->opened()[0].program, std::optional<std::string>("hv-test-editor"));

  ASSERT_TRUE(wait_for("uploaded"));
  EXPECT_EQ(slurp(remote), "first\nedited\n");
  struct stat st {};
  ASSERT_EQ(::stat(remote.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
  // Mode and owner must survive the upload, whichever way the file was replaced.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, account().uid);

  stop_and_wait(local);
  // Checked after "stopped", when the list is complete: the upload itself must not be taken for a
  // further change and cause a second one.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"opened", "uploaded", "stopped"}));
  auto events = edit_events();
  EXPECT_EQ(events[0], (OrderedJson{{"localPath", local},
                                    {"remotePath", remote},
                                    {"name", "notes.txt"},
                                    {"status", "opened"},
                                    {"message", nullptr}}));
  // Stopping also removes the local copy, and by the time "stopped" is seen both the file and its
  // entry are gone.
  EXPECT_FALSE(fs::exists(local));
  EXPECT_EQ(registered(), 0u);
  // No progress events from either transfer.
  EXPECT_TRUE(payloads("sftp://progress").empty());
}

TEST_F(ExternalEdit, AChangedLocalNameStillWritesTheOriginalFileAndNothingBesideIt) {
  auto remote = put("a:b.txt", "old");
  auto a = open(remote);
  ASSERT_TRUE(a.ok) << a.value.dump();
  const std::string local = a.value.get<std::string>();
  EXPECT_EQ(fs::path(local).filename(), "a_b.txt");
  write_file(local, "new");
  ASSERT_TRUE(wait_for("uploaded"));
  EXPECT_EQ(slurp(remote), "new");
  // The upload has to go to the remote path given at opening. A target built from the local name
  // would create this file and leave "a:b.txt" with its old text.
  EXPECT_FALSE(fs::exists(remote_ / "a_b.txt"));
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(remote_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // no temporary left behind either
  stop_and_wait(local);
}

TEST_F(ExternalEdit, TwoSavesWithinOnePollGiveOneUploadOfTheLaterState) {
  auto remote = put("twice.txt", "0");
  auto a = open(remote);
  ASSERT_TRUE(a.ok) << a.value.dump();
  const std::string local = a.value.get<std::string>();
  {
    // Holding the state's lock keeps every poll but one in progress from reading the copy
    // between the two saves, so both fall within one poll whatever the machine's load.
    auto held = app_->state<ExternalEditState>().stop_requested.write_blocking();
    // The second text is longer than the first, so the later state differs in size too, and the
    // remote content shows which of the two was sent.
    write_file(local, "1");
    write_file(local, "22");
  }
  ASSERT_TRUE(wait_for("uploaded"));
  EXPECT_EQ(slurp(remote), "22");
  stop_and_wait(local);
  // Counted after the watcher has stopped, so a late second upload could not slip in after the
  // check.
  EXPECT_EQ(count("uploaded"), 1u);
}

TEST_F(ExternalEdit, AnUploadIntoARemovedFolderIsAnErrorAndTheWatcherGoesOn) {
  auto remote = put("sub/f.txt", "x");
  own(remote_ / "sub");
  auto a = open(remote);
  ASSERT_TRUE(a.ok) << a.value.dump();
  const std::string local = a.value.get<std::string>();
  // Removed after the download, so the local copy exists and its change is noticed; the failure
  // comes from the upload alone.
  fs::remove_all(remote_ / "sub");
  write_file(local, "y");
  ASSERT_TRUE(wait_for("error"));
  auto events = edit_events();
  const auto& error = events.back();
  EXPECT_EQ(error["status"], "error");
  EXPECT_NE(error["message"].get<std::string>().find("No such file"), std::string::npos) << error.dump();

  // The folder is back: the next save goes up.
  fs::create_directories(remote_ / "sub");
  own(remote_ / "sub");
  // One failed upload must not end the watcher. This text also differs in length from the one
  // before, so the change does not hang on the file time alone.
  write_file(local, "zz");
  ASSERT_TRUE(wait_for("uploaded"));
  EXPECT_EQ(slurp(remote), "zz");
  stop_and_wait(local);
}

TEST_F(ExternalEdit, AfterTheConnectionClosesEachChangeIsAnError) {
  auto remote = put("c.txt", "c");
  auto a = open(remote);
  ASSERT_TRUE(a.ok) << a.value.dump();
  const std::string local = a.value.get<std::string>();
  remove_connection(kConnectionId);
  write_file(local, "one");
  // Waits for the first error before writing again: two writes within one poll would count as one
  // change and give a single error.
  ASSERT_TRUE(wait_for("error", 1));
  write_file(local, "two!");
  ASSERT_TRUE(wait_for("error", 2));
  for (const auto& e : edit_events()) {
    if (e["status"] == "error") {
      // The connection is looked up for each upload, so the message is the same one a command gets
      // for an unknown connection, without the "SFTP error" prefix.
      EXPECT_EQ(e["message"], std::string("Connection ") + kConnectionId + " not found");
    }
  }
  EXPECT_EQ(slurp(remote), "c");
  // Stopping needs no connection: the watcher still ends and reports it.
  stop_and_wait(local);
}

// The longest name the local file system takes is downloaded for editing like any other.
TEST_F(ExternalEdit, TheLongestLocalNameOpens) {
  // 255 bytes is the usual limit for one name on Linux file systems, so a download that added a
  // suffix to this name for its temporary would be refused.
  auto remote = put(std::string(255, 'w'), "long\n");
  auto a = open(remote);
  ASSERT_TRUE(a.ok) << a.value.dump();
  const std::string local = a.value.get<std::string>();
  EXPECT_EQ(fs::path(local).filename().string().size(), 255u);
  EXPECT_EQ(slurp(local), "long\n");
  stop_and_wait(local);
}

TEST_F(ExternalEdit, AFailedDownloadFailsTheCommandAndLeavesNoWatcher) {
  auto missing = open((remote_ / "missing.txt").string());
  ASSERT_FALSE(missing.ok);
  // rfind with position 0 tests for a prefix, so the server's wording after it is left open.
  EXPECT_EQ(missing.error().rfind("SFTP error: No such file", 0), 0u) << missing.error();

  // Opening a FIFO for reading normally waits until someone writes to it, so it has to be refused
  // by its type, before any attempt to read.
  const std::string fifo = (remote_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto piped = open(fifo);
  EXPECT_EQ(piped.error(),
            "\u201C" + fifo + "\u201D is not a regular file \u2014 only regular files can be loaded or saved.");

  // The failure is told once, as the command's answer: no program was started, no event was sent
  // and no entry remained.
  EXPECT_TRUE(shell_->opened().empty());
  EXPECT_TRUE(edit_events().empty());
  EXPECT_EQ(registered(), 0u);
}

TEST_F(ExternalEdit, RunnableFilesNeedANamedProgram) {
  auto script = put("deploy.SH", "#!/bin/sh\n");
  auto refused = open(script);
  EXPECT_EQ(refused.error(),
            "\"deploy.SH\" is a program, not a document \u2014 this system would run it rather than open it. Use "
            "\"Open with\u2026\" and name the editor if you really want to look inside.");
  EXPECT_TRUE(shell_->opened().empty());
  EXPECT_EQ(registered(), 0u);
  // The copy stays, never executable.
  const fs::path copy = external_copy_path(edit_folder(temp_), kConnectionId, script);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // 0111 covers the execute bits of owner, group and others; not one of them may be set.
  EXPECT_EQ(st.st_mode & 0111, 0u);

  // An empty program is a program name all the same: no refusal, the opener decides.
  auto empty = open(script, std::string());
  EXPECT_EQ(empty.error().rfind("Could not open the editor: ", 0), 0u) << empty.error();
  // The opener records the attempt even though it fails. The refusal above did not reach it, so
  // this is the first entry.
  ASSERT_EQ(shell_->opened().size(), 1u);
  EXPECT_EQ(shell_->opened()[0].program, std::optional<std::string>(""));

  auto named = open(script, "vi");
  ASSERT_TRUE(named.ok) << named.value.dump();
  // The same open without a program goes through for these two, since neither "bashrc" after a
  // leading dot nor "gz" counts as runnable.
  auto dotfile = open(put(".bashrc", "alias ll='ls -l'\n"));
  ASSERT_TRUE(dotfile.ok) << dotfile.value.dump();
  auto archive = open(put("a.tar.gz", "gz"));
  ASSERT_TRUE(archive.ok) << archive.value.dump();
  stop(named.value.get<std::string>());
  stop(dotfile.value.get<std::string>());
  stop(archive.value.get<std::string>());
  // The three stops may finish in any order, so the test waits for the total and not for each copy
  // in turn.
  ASSERT_TRUE(wait_for("stopped", 3));
}

TEST_F(ExternalEdit, RefusalsBeforeAnythingIsCreated) {
  // A path ending in a slash has no file name, so there is nothing to name the local copy after.
  EXPECT_EQ(open((remote_ / "dir/").string()).error(), "Cannot open \"" + (remote_ / "dir/").string() + "\"");
  EXPECT_EQ(open("/etc/hosts", std::nullopt, "nope").error(), "Connection nope not found");
  shell_->fail_open("no desktop here");
  auto failed = open(put("f.txt", "f"));
  EXPECT_EQ(failed.error(), "Could not open the editor: no desktop here");
  // Here the download succeeded and the opener failed. The file must not stay registered, and
  // "opened" must not be sent for an editor that did not start.
  EXPECT_EQ(registered(), 0u);
  EXPECT_TRUE(edit_events().empty());
  // Stopping a copy no watcher knows changes nothing.
  EXPECT_EQ(call("sftp_stop_external", {{"localPath", "/nowhere"}}).value, OrderedJson(nullptr));
}

TEST_F(ExternalEdit, TheSamePathOnTwoConnectionsHasTwoCopies) {
  const std::string other = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  add_connection(other);
  auto remote = put("hosts", "h");
  auto a = open(remote);
  auto b = open(remote, std::nullopt, other);
  ASSERT_TRUE(a.ok && b.ok) << a.value.dump() << b.value.dump();
  // The remote path is the same, so the connection's part of the local path is what tells the
  // copies apart. Sharing one copy would send edits to the wrong server.
  EXPECT_NE(a.value, b.value);
  stop(a.value.get<std::string>());
  stop(b.value.get<std::string>());
  ASSERT_TRUE(wait_for("stopped", 2));
  // Opening and stopping without a change uploads nothing: the freshly downloaded copy is the
  // state that later ones are compared with.
  EXPECT_EQ(count("uploaded"), 0u);
}

TEST_F(ExternalEdit, OpeningAgainRestartsTheEntryAndOneStopEndsBothWatchers) {
  auto remote = put("again.txt", "a");
  auto first = open(remote);
  ASSERT_TRUE(first.ok) << first.value.dump();
  auto second = open(remote);
  ASSERT_TRUE(second.ok) << second.value.dump();
  // Both opens lead to the same local path, so the second takes over the one entry instead of
  // adding another.
  EXPECT_EQ(first.value, second.value);
  EXPECT_EQ(registered(), 1u);
  // Two "stopped" events for a single stop: each open started its own watcher, and both watch the
  // same entry. Waiting for one event could check the state while the other watcher was still
  // running.
  stop_and_wait(first.value.get<std::string>(), 2);
  EXPECT_EQ(registered(), 0u);
}

}  // namespace
}  // namespace hv
