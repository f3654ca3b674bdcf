// Staging remote files and folders for a drag out of the window, through the dispatcher
// over a real sshd: the staged layout, folder trees with links and special files inside,
// the depth limit, copies fetched again only when the server's file changed, FIFOs,
// cancellation, two connections and a temporary folder that is not private.
#include <fcntl.h>
#include <sys/stat.h>

#include <iterator>

#include "lib/local_names.h"
#include "lib/private_temp.h"
#include "sftp/drag_staging.h"
#include "sftp/staging_folders.h"
#include "sshd_app_fixture.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using test::SshdAppTest;

// Stages remote files and folders for a drag through the dispatcher's sftp_stage_for_drag command,
// then checks the local copies, the returned paths and the progress events. A test creates files
// under remote_, calls stage(), and finds the expected local place with staged_path() on base().
// set_mtime() pins modification times to whole seconds, because whether a staged copy is reused
// depends on them. Progress events add up during a test, so the tests compare counts or look at
// the last events.
void set_mtime(const std::string& path, time_t when) {
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(StagedPath, HashOfTheParentThenTheSafeName) {
  const fs::path base = "/b";
  // The hashed parent keeps files of the same name from different remote folders apart, while the
  // dragged file keeps a readable name.
  EXPECT_EQ(staged_path(base, "/srv/a.txt"), base / path_hash_name("/srv") / "a.txt");
  // Directly below "/" and without any "/": both hash the empty text.
  EXPECT_EQ(staged_path(base, "/a.txt"), base / "cbf29ce484222325" / "a.txt");
  EXPECT_EQ(staged_path(base, "a.txt"), base / "cbf29ce484222325" / "a.txt");
  // The text after the last slash is the name. Here it is empty and becomes "_", and the whole of
  // /srv/dir counts as the parent.
  EXPECT_EQ(staged_path(base, "/srv/dir/"), base / path_hash_name("/srv/dir") / "_");
  EXPECT_EQ(staged_path(base, "/srv/a:b.txt"), base / path_hash_name("/srv") / "a_b.txt");
}

class DragStaging : public SshdAppTest {
 protected:
  // Mirrors where the command stages: one subfolder per connection below the drag folder, with the
  // id turned into a name the local file system accepts.
  fs::path base(const std::string& connection = kConnectionId) const {
    return drag_folder(temp_) / safe_local_file_name(connection);
  }
  test::Answer stage(const std::string& transfer, OrderedJson items, const std::string& connection = kConnectionId) {
    Json args = {{"connectionId", connection}, {"transferId", transfer}};
    // The items arrive as ordered JSON while the arguments use the other JSON type, so they are
    // converted by way of their text.
    args["items"] = Json::parse(items.dump());
    return call("sftp_stage_for_drag", std::move(args));
  }
  static OrderedJson item(const std::string& path, bool dir = false) {
    return OrderedJson{{"remotePath", path}, {"isDir", dir}};
  }
  // Counts the events since the test began, not those of one transfer; take the count before and
  // after a call to judge that call.
  std::size_t progress_count() const { return payloads("sftp://progress").size(); }
};

TEST_F(DragStaging, AFileIsStagedNeverExecutableAndWithTheServersTime) {
  auto remote = put("run.sh", "#!/bin/sh\necho hi\n", 0755);
  set_mtime(remote, 1'600'000'000);
  auto a = stage("t1", OrderedJson::array({item(remote)}));
  ASSERT_TRUE(a.ok) << a.value.dump();
  const fs::path local = staged_path(base(), remote);
  EXPECT_EQ(a.value, OrderedJson::array({local.string()}));
  EXPECT_EQ(slurp(local), "#!/bin/sh\necho hi\n");
  struct stat st {};
  ASSERT_EQ(::stat(local.c_str(), &st), 0);
  // The remote mode is 0755, yet no execute bit may survive for owner, group or others.
  EXPECT_EQ(st.st_mode & 0111, 0u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  auto events = payloads("sftp://progress");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["id"], "t1");
  EXPECT_EQ(events.back()["direction"], "download");
  EXPECT_TRUE(events.back()["done"].get<bool>());
  EXPECT_TRUE(events.back()["error"].is_null());
  EXPECT_EQ(events.back()["filesDone"], 1);
  // Everything lives in the private folder of this user.
  EXPECT_EQ(local.string().rfind(private_temp_path(temp_).string(), 0), 0u);
}

// The longest name the local file system takes is staged through its temporary, and the
// file's start and end both reach the web UI before the final event, however fast the copy.
TEST_F(DragStaging, TheLongestLocalNameIsStagedWithItsStartAndDoneEvents) {
  // 255 bytes is the usual limit for one name on Linux, so a temporary named by adding a suffix to
  // it could not be created.
  const std::string name(255, 'z');
  auto remote = put(name, "long");
  auto a = stage("t1", OrderedJson::array({item(remote)}));
  ASSERT_TRUE(a.ok) << a.value.dump();
  const fs::path local = staged_path(base(), remote);
  EXPECT_EQ(slurp(local), "long");
  // A single entry in the folder shows that the temporary is gone once the file is in place.
  EXPECT_EQ(std::distance(fs::directory_iterator(local.parent_path()), fs::directory_iterator{}), 1);
  auto events = payloads("sftp://progress");
  // At least three events are needed: the start with filesDone 0, the finished file with filesDone
  // 1 and done still false, and the final one with done true.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["fileName"], name);
  EXPECT_EQ(events.front()["filesDone"], 0);
  const auto& done = events[events.size() - 2];
  EXPECT_FALSE(done["done"].get<bool>());
  EXPECT_EQ(done["filesDone"], 1);
  EXPECT_TRUE(events.back()["done"].get<bool>());
  EXPECT_TRUE(events.back()["error"].is_null());
}

TEST_F(DragStaging, ACopyIsReusedOnlyWhileLengthAndTimeBothMatch) {
  auto remote = put("same.txt", "aaaa");
  set_mtime(remote, 1'600'000'000);
  ASSERT_TRUE(stage("t1", OrderedJson::array({item(remote)})).ok);
  const fs::path local = staged_path(base(), remote);
  const std::size_t after_first = progress_count();

  // Unchanged: the same path, nothing fetched, no event.
  auto again = stage("t2", OrderedJson::array({item(remote)}));
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(again.value, OrderedJson::array({local.string()}));
  // An equal count proves that the copy was reused, since a fetch would have added events.
  EXPECT_EQ(progress_count(), after_first);

  // The same length with new content and a new time: fetched again.
  put("same.txt", "bbbb");
  // The time is set after put(), because writing the file moves it to now. The length stays at 4
  // bytes, so only the 100 seconds of difference can reveal the new content.
  set_mtime(remote, 1'600'000'100);
  ASSERT_TRUE(stage("t3", OrderedJson::array({item(remote)})).ok);
  EXPECT_EQ(slurp(local), "bbbb");
  EXPECT_GT(progress_count(), after_first);
}

TEST_F(DragStaging, AFolderTreeWithLinksAndSpecialFilesInside) {
  put("tree/a.txt", "alpha");
  put("tree/sub/b.bin", std::string(200000, 'b'));
  fs::create_directories(remote_ / "tree" / "empty");
  own(remote_ / "tree" / "empty");
  own(remote_ / "tree" / "sub");
  own(remote_ / "tree");
  fs::create_symlink(remote_ / "tree" / "a.txt", remote_ / "tree" / "link-to-file");
  fs::create_directory_symlink(remote_ / "tree" / "sub", remote_ / "tree" / "link-to-folder");
  // "gone" is never created, so this link leads nowhere.
  fs::create_symlink(remote_ / "tree" / "gone", remote_ / "tree" / "broken");
  ASSERT_EQ(::mkfifo((remote_ / "tree" / "fifo").c_str(), 0644), 0);
  // A link to a folder, dragged itself, is staged as the folder.
  fs::create_directory_symlink(remote_ / "tree" / "sub", remote_ / "sub-link");

  // The second item is sent with isDir false although it leads to a folder: what the server's STAT
  // reports outweighs the flag.
  auto a = stage("t1", OrderedJson::array({item((remote_ / "tree").string(), true),
                                           item((remote_ / "sub-link").string(), false)}));
  ASSERT_TRUE(a.ok) << a.value.dump();
  const fs::path tree = staged_path(base(), (remote_ / "tree").string());
  const fs::path sub_link = staged_path(base(), (remote_ / "sub-link").string());
  EXPECT_EQ(a.value, OrderedJson::array({tree.string(), sub_link.string()}));
  EXPECT_EQ(slurp(tree / "a.txt"), "alpha");
  // A link to a file inside the tree arrives as a copy of that file's content, whereas the links
  // to folders and to nothing are left out.
  EXPECT_EQ(slurp(tree / "link-to-file"), "alpha");
  EXPECT_EQ(slurp(tree / "sub" / "b.bin").size(), 200000u);
  EXPECT_TRUE(fs::is_directory(tree / "empty"));
  // symlink_status does not follow links. A plain exists() would also answer false for a dangling
  // local link and so miss one that had been staged.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree / "link-to-folder")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree / "broken")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree / "fifo")));
  EXPECT_EQ(slurp(sub_link / "b.bin").size(), 200000u);

  // Dragged again, the tree is staged afresh: a file that has gone from the server goes.
  fs::remove(remote_ / "tree" / "a.txt");
  // This link led to the a.txt just removed and would now dangle, so it goes too.
  fs::remove(remote_ / "tree" / "link-to-file");
  ASSERT_TRUE(stage("t2", OrderedJson::array({item((remote_ / "tree").string(), true)})).ok);
  EXPECT_FALSE(fs::exists(tree / "a.txt"));
  EXPECT_EQ(slurp(tree / "sub" / "b.bin").size(), 200000u);
}

TEST_F(DragStaging, AFolderOfDepth65IsCreatedAndLeftEmpty) {
  fs::path p = remote_ / "deep";
  std::string rel = "deep";
  // "deep" itself is depth 1, so the loop adds d2 to d65. One file is placed at depth 64, the last
  // level whose content is staged, and another at depth 65, which must not arrive.
  for (int depth = 2; depth <= 65; ++depth) {
    rel += "/d" + std::to_string(depth);
    if (depth == 64) put(rel + "/at-64.txt", "64");
  }
  put(rel + "/at-65.txt", "65");
  // Walks up from the deepest folder and stops at remote_, handing over the folders in between.
  // The loop ends because remote_ is an ancestor of its starting point.
  for (fs::path q = remote_ / rel; q != remote_; q = q.parent_path()) own(q);

  auto a = stage("t1", OrderedJson::array({item((remote_ / "deep").string(), true)}));
  ASSERT_TRUE(a.ok) << a.value.dump();
  fs::path local = staged_path(base(), (remote_ / "deep").string());
  fs::path d64 = local, d65;
  for (int depth = 2; depth <= 64; ++depth) d64 /= "d" + std::to_string(depth);
  d65 = d64 / "d65";
  EXPECT_EQ(slurp(d64 / "at-64.txt"), "64");
  EXPECT_TRUE(fs::is_directory(d65));
  // Being empty shows that at-65.txt was left out without failing the staging.
  EXPECT_TRUE(fs::is_empty(d65));
}

TEST_F(DragStaging, EmptyItemsMakeTheFolderAndSendNothing) {
  auto a = stage("t1", OrderedJson::array());
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, OrderedJson::array());
  EXPECT_TRUE(fs::is_directory(base()));
  EXPECT_EQ(progress_count(), 0u);
}

TEST_F(DragStaging, TwoConnectionsStageIntoTwoFolders) {
  const std::string other = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  add_connection(other);
  auto remote = put("hosts", "127.0.0.1 localhost\n");
  auto a = stage("t1", OrderedJson::array({item(remote)}));
  auto b = stage("t2", OrderedJson::array({item(remote)}), other);
  ASSERT_TRUE(a.ok && b.ok) << a.value.dump() << b.value.dump();
  // The remote path is the same in both calls, so only the connection's folder can make the local
  // paths differ.
  EXPECT_NE(a.value[0], b.value[0]);
  EXPECT_EQ(slurp(a.value[0].get<std::string>()), "127.0.0.1 localhost\n");
  EXPECT_EQ(slurp(b.value[0].get<std::string>()), "127.0.0.1 localhost\n");
}

TEST_F(DragStaging, ADraggedFifoIsThatFilesFailureAndNeverOpened) {
  const std::string fifo = (remote_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto a = stage("t1", OrderedJson::array({item(fifo)}));
  ASSERT_FALSE(a.ok);
  // Opening a FIFO for reading waits until a writer appears, so the type has to be checked before
  // any open. The error starts with the file's name and then gives the full remote path.
  EXPECT_EQ(a.error(), "pipe: " + fifo + " is not a regular file on the server, so it is not downloaded.");
  auto events = payloads("sftp://progress");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["error"], a.error());
  // The session was never blocked on the FIFO: the next staging runs.
  auto remote = put("after.txt", "ok");
  EXPECT_TRUE(stage("t2", OrderedJson::array({item(remote)})).ok);
}

TEST_F(DragStaging, FailuresOfTheServerAndOfTheWalk) {
  // A listing that fails ends the staging with its SFTP error; a failed STAT lets isDir decide.
  auto a = stage("t1", OrderedJson::array({item((remote_ / "missing").string(), true)}));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error().rfind("SFTP error: No such file", 0), 0u) << a.error();
  auto b = stage("t2", OrderedJson::array({item((remote_ / "missing.txt").string(), false)}));
  ASSERT_FALSE(b.ok);
  EXPECT_EQ(b.error().rfind("missing.txt: ", 0), 0u) << b.error();
  EXPECT_EQ(call("sftp_stage_for_drag", {{"connectionId", "nope"}, {"transferId", "t3"}, {"items", Json::array()}})
                .error(),
            "Connection nope not found");
}

TEST_F(DragStaging, ACancelBeforeTheFirstFileStopsIt) {
  auto remote = put("c.txt", "c");
  // The cancel arrives before any transfer t1 exists. It is remembered under the id and takes
  // effect when a staging with that id begins.
  ASSERT_TRUE(call("sftp_cancel_transfer", {{"transferId", "t1"}}).ok);
  auto a = stage("t1", OrderedJson::array({item(remote)}));
  EXPECT_EQ(a.error(), "cancelled: stopped on request");
  auto events = payloads("sftp://progress");
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back()["cancelled"].get<bool>());
  EXPECT_FALSE(fs::exists(staged_path(base(), remote)));
}

TEST_F(DragStaging, ATemporaryFolderThatIsNotPrivateIsRefused) {
  // The folder is made beforehand with mode 0755, so the command meets an existing folder that
  // others can read and must refuse it instead of using it.
  fs::create_directories(private_temp_path(temp_));
  ::chmod(private_temp_path(temp_).c_str(), 0755);
  auto remote = put("x.txt", "x");
  auto a = stage("t1", OrderedJson::array({item(remote)}));
  ASSERT_FALSE(a.ok);
  EXPECT_NE(a.error().find("is not a private folder of this user"), std::string::npos) << a.error();
  // The refusal comes before anything is created inside the folder.
  EXPECT_FALSE(fs::exists(drag_folder(temp_)));
}

}  // namespace
}  // namespace hv
