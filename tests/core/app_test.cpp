/*
 * Takes the application through start-up with a recording shell and a scratch folder:
 * construction, the set-up hook, then the end of an SSH connection. The process-wide slots outlive
 * a single test and accept only a first value, so the fixture empties them before each one. Tests
 * that run the hook hand the shell over first, then take the MCP state out of the application and
 * pass it to the hook, which publishes it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/time.h>
#include <unistd.h>

#include "app/application.h"
#include "lib/private_temp.h"
#include "mcp/mcp_state.h"
#include "sftp/staging_folders.h"
#include "ssh/ssh_state.h"
#include "support/recording_shell.h"
#include "support/run_task.h"
#include "wg/wg_state.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

// Backdates both access and modification time. The fraction of the current second is dropped, so
// the path ends up as much as a second older than asked, which the 60-second margins used below
// absorb.
void set_age(const fs::path& p, long seconds) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct timeval times[2] = {{now.tv_sec - seconds, 0}, {now.tv_sec - seconds, 0}};
  ASSERT_EQ(::utimes(p.c_str(), times), 0);
}

class AppStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; the removal that follows
    // clears what an earlier run with the same id may have left.
    tmp_ = fs::temp_directory_path() / ("hv-app-" + std::to_string(::getpid()));
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    global_wg_state().reset_for_tests();
    global_mcp_state().reset_for_tests();
  }
  void TearDown() override { fs::remove_all(tmp_); }
  fs::path tmp_;
};

TEST_F(AppStartup, RegistersTenRecordsInOrderAndPublishesWgStateAtOnce) {
  Application app;
  const std::vector<std::string> expected{"SshState",  "RdpState",      "SerialState", "ExternalEditState",
                                          "StatsState", "TunnelState",  "VaultState",  "SyncState",
                                          "WgState",    "McpState"};
  EXPECT_EQ(app.states().order(), expected);
  EXPECT_EQ(global_wg_state().get(), app.states().shared<WgState>());
  EXPECT_EQ(*global_wg_state().get()->tunnel.try_write().value(), nullptr);  // no tunnel running
  // The assistant bridge's slot fills only in the set-up hook.
  EXPECT_EQ(global_mcp_state().get(), nullptr);
}

TEST_F(AppStartup, SlotsKeepTheirFirstValue) {
  auto first = WgState::create();
  EXPECT_TRUE(global_wg_state().set(first));
  // The second value is refused, not swapped in, so holders of the first keep sharing the state
  // that the slot hands out.
  EXPECT_FALSE(global_wg_state().set(WgState::create()));
  EXPECT_EQ(global_wg_state().get(), first);
}

TEST_F(AppStartup, SetupHookResetsFoldersAndPublishesMcpState) {
  auto shell = std::make_shared<test::RecordingShell>(tmp_ / "data", tmp_);
  Application app;
  app.set_handle(shell);

  // The folders live in the user's private temporary folder.
  auto home = private_temp_dir(tmp_);
  ASSERT_TRUE(home) << home.error().display();
  auto own_drag = drag_folder(tmp_);
  // The folder has content before the hook runs, so finding it empty afterwards shows that it was
  // cleared and not merely created.
  fs::create_directories(own_drag / "old");
  std::ofstream(own_drag / "old" / "f") << "x";
  auto stale = *home / "halvaran-drag-999999";
  auto young = *home / "halvaran-drag-999998";
  auto bare_prefix = *home / "halvaran-drag-";
  auto other_edit = *home / "halvaran-edit-999999";
  auto unrelated = *home / "halvaran-dra";
  for (const auto& p : {stale, young, bare_prefix, other_edit, unrelated}) fs::create_directories(p);
  // The ages sit one minute either side of a day: 86460 seconds must go and 86340 must stay.
  // `bare_prefix` has nothing after the prefix and still counts as a stale drag folder. Ages are
  // set after creation, which would otherwise stamp the present time.
  set_age(stale, 86400 + 60);
  set_age(bare_prefix, 86400 + 60);
  set_age(young, 86400 - 60);
  set_age(other_edit, 86400 * 3);
  set_age(unrelated, 86400 * 3);
  fs::create_directories(edit_folder(tmp_) / "leftover");

  // Code that reads the assistant's slot before the hook finds nothing.
  ASSERT_EQ(global_mcp_state().get(), nullptr);
  auto mcp = app.take_setup_mcp();
  // The move into the hook gives up `mcp`, so this copy is kept to compare with what the slot, the
  // application and the shell link hold afterwards.
  auto expected_mcp = mcp;
  setup_app(app, std::move(mcp));

  EXPECT_TRUE(fs::is_directory(own_drag));
  EXPECT_TRUE(fs::is_empty(own_drag));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(bare_prefix));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(other_edit));  // another process's edit folder is never touched
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_TRUE(fs::is_directory(edit_folder(tmp_)));
  EXPECT_TRUE(fs::is_empty(edit_folder(tmp_)));

  EXPECT_EQ(global_mcp_state().get(), expected_mcp);
  EXPECT_EQ(expected_mcp->app_handle.get(), shell);
  EXPECT_EQ(app.states().shared<McpState>(), expected_mcp);
}

TEST_F(AppStartup, SetupHookIgnoresAnUnusableTemporaryFolder) {
  auto shell = std::make_shared<test::RecordingShell>(tmp_ / "data", tmp_ / "missing" / "deeper");
  // With a regular file at `missing`, no folder can exist below it. This fails for root as well,
  // which a folder without permissions would not.
  std::ofstream(tmp_ / "missing") << "a file where a folder should be";
  Application app;
  app.set_handle(shell);
  setup_app(app, app.take_setup_mcp());  // must not throw or abort
  EXPECT_NE(global_mcp_state().get(), nullptr);
}

// The bridge registers for the SSH core's connection ends when the application is put
// together: an ended connection leaves the shared sessions, the others stay.
TEST_F(AppStartup, AnEndedConnectionLeavesTheAssistantsSharedSessions) {
  auto shell = std::make_shared<test::RecordingShell>(tmp_ / "data", tmp_);
  Application app;
  app.set_handle(shell);
  // Before the set-up hook has published the bridge's state, an end withdraws nothing.
  test::run_task(app.state<SshState>().connection_end->announce("conn-a"));
  setup_app(app, app.take_setup_mcp());
  auto mcp = global_mcp_state().get();
  ASSERT_NE(mcp, nullptr);
  {
    // The block releases the write lock before the announcement, whose listener has to change this
    // same map. Null sessions are enough, as only the keys are checked.
    auto sessions = mcp->sessions.write_blocking();
    (*sessions)["conn-a"] = nullptr;
    (*sessions)["conn-b"] = nullptr;
  }
  test::run_task(app.state<SshState>().connection_end->announce("conn-a"));
  // The announcement has run to its end by now, so the map can be read without polling.
  auto sessions = mcp->sessions.write_blocking();
  EXPECT_EQ(sessions->count("conn-a"), 0u);
  EXPECT_EQ(sessions->count("conn-b"), 1u);
}

}  // namespace
}  // namespace hv
