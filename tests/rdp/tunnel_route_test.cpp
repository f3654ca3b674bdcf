// The route decision of a launch while a WireGuard tunnel runs (the netstack test double):
// a host inside the tunnel's allowed addresses is not dialled directly, since that would
// send the session past the tunnel; a host outside is launched directly, as without one.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/application.h"
#include "fixtures/subprocess.h"
#include "lib/private_temp.h"
#include "ssh/netstack_double.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "wg/wg_state.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using namespace hv::test;
namespace fs = std::filesystem;

class RdpTunnelRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp_);
    shell_ = std::make_shared<RecordingShell>(scratch_ / "data", temp_);
    app_.set_handle(shell_);
    // The client does nothing and ends at once.
    ::setenv("HALVARAN_RDP_CLIENT", "true", 1);
  }
  void TearDown() override { ::unsetenv("HALVARAN_RDP_CLIENT"); }

  Answer launch(const std::string& host) {
    return invoke(app_, "rdp_launch",
                  Json{{"params", Json{{"host", host}, {"port", 3389}, {"username", "u"}, {"password", "p"},
                                       {"width", 800}, {"height", 600}}}});
  }
  std::vector<std::string> connection_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(private_temp_path(temp_), ec))
      out.push_back(read_text_file(e.path()));
    return out;
  }

  TempDir scratch_{"halvaran-rdp-route"};
  fs::path temp_ = scratch_ / "tmp";
  std::shared_ptr<RecordingShell> shell_;
  Application app_;
};

TEST_F(RdpTunnelRoute, AHostInsideTheTunnelIsNeverDialledDirectly) {
  NetstackDouble stack(global_wg_state().get(), {{"10.1.0.0/16"}, {}});
  auto a = launch("10.1.2.3");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(),
            "10.1.2.3:3389 lies inside the WireGuard tunnel, but this build cannot forward a remote desktop "
            "through the tunnel yet, so the client was not started.");
  EXPECT_TRUE(connection_files().empty());
  EXPECT_TRUE(shell_->events_named("rdp-exit").empty());
}

TEST_F(RdpTunnelRoute, AHostOutsideTheTunnelIsLaunchedDirectly) {
  NetstackDouble stack(global_wg_state().get(), {{"10.1.0.0/16"}, {}});
  auto a = launch("10.2.0.1");
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value["viaTunnel"], false);
  auto files = connection_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("full address:s:10.2.0.1:3389\n")) << files[0];
  EXPECT_TRUE(shell_->wait_events([](const auto& ev) { return !ev.empty(); }, 60s));
  EXPECT_EQ(shell_->events_named("rdp-exit").front().payload["message"], "the remote desktop window was closed");
}

}  // namespace
}  // namespace hv
