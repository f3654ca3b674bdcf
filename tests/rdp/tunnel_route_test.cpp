// The route decision of a launch while a WireGuard tunnel runs (the netstack test double):
// a host inside the tunnel's allowed addresses is reached through a local forward into the
// tunnel, which the client dials; a host outside is launched directly, as without one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "app/application.h"
#include "fixtures/subprocess.h"
#include "lib/private_temp.h"
#include "ssh/netstack_double.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "support/tcp_peers.h"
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
  // Answers the files' contents, not their paths. The extension filter keeps out the .echo file
  // that a test's client may write into the same folder, and the error code turns a folder that
  // cannot be opened into an empty list.
  std::vector<std::string> connection_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(private_temp_path(temp_), ec))
      if (e.path().extension() == ".rdp") out.push_back(read_text_file(e.path()));
    return out;
  }

  TempDir scratch_{"halvaran-rdp-route"};
  // Initialised from scratch_, so it has to stay declared after it.
  fs::path temp_ = scratch_ / "tmp";
  std::shared_ptr<RecordingShell> shell_;
  Application app_;
};

TEST_F(RdpTunnelRoute, AHostInsideTheTunnelIsReachedThroughALocalForward) {
  // Behind the double's tunnel: a server that echoes.
  test::LocalServer echo([](int c) { test::echo_then_trailer(c, ""); });
  NetstackDouble stack(global_wg_state().get(), {{"10.1.0.0/16"}, {}}, echo.port());
  // The client dials the address of its connection file, sends a word and writes what
  // came back beside the file.
  auto client = scratch_ / "dialling-client";
  write_text_file(client,
                  "#!/usr/bin/python3\n"
                  "import socket, sys\n"
                  "line = [l for l in open(sys.argv[1]) if l.startswith('full address:s:')][0].strip()\n"
                  "host, port = line[len('full address:s:'):].rsplit(':', 1)\n"
                  "s = socket.create_connection((host, int(port)), timeout=10)\n"
                  "s.sendall(b'through')\n"
                  "got = b''\n"
                  "while len(got) < 7:\n"
                  "    part = s.recv(100)\n"
                  "    if not part: break\n"
                  "    got += part\n"
                  "open(sys.argv[1] + '.echo', 'wb').write(got)\n",
                  0755);
  ::setenv("HALVARAN_RDP_CLIENT", client.c_str(), 1);
  ::testing::internal::CaptureStderr();
  auto a = launch("10.1.2.3");
  // The capture ends before the first ASSERT, which could leave the test early; googletest allows
  // one stderr capture at a time.
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value["viaTunnel"], true);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, std::regex("rdp: 10\\.1\\.2\\.3:3389 is inside the WireGuard tunnel; the client "
                                                   "dials 127\\.0\\.0\\.1:([0-9]+)\n")))
      << err;
  const std::string port = m[1];
  // Port 0 would be the request for a free port, not the port the listener really got.
  EXPECT_NE(port, "0");
  auto files = connection_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("full address:s:127.0.0.1:" + port + "\n")) << files[0];
  // The client writes its .echo file before it ends, so once the exit event is here the file is
  // complete.
  EXPECT_TRUE(shell_->wait_events([](const auto& ev) { return !ev.empty(); }, 60s));
  EXPECT_EQ(shell_->events_named("rdp-exit").front().payload["message"], "the remote desktop window was closed");
  // The word went through the double's tunnel to the server and back.
  std::string echoed;
  for (const auto& e : fs::directory_iterator(private_temp_path(temp_)))
    if (e.path().extension() == ".echo") echoed = read_text_file(e.path());
  EXPECT_EQ(echoed, "through");
  // Counted before the probing below, whose own connections could also be forwarded.
  EXPECT_EQ(stack.open_count.load(), 1);
  EXPECT_EQ(format_ipv4(stack.last_open_addr), "10.1.2.3");
  EXPECT_EQ(stack.last_open_port, 3389);
  // The client has ended: its forward no longer listens.
  bool closed = false;
  // The listener may close a little after the exit event, so this tries up to 100 times, 20 ms
  // apart, about two seconds in all.
  for (int i = 0; i < 100 && !closed; ++i) {
    int s = test::connect_local(std::uint16_t(std::stoi(port)));
    closed = s < 0;
    if (s >= 0) ::close(s);
    if (!closed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closed);
}

TEST_F(RdpTunnelRoute, AClientThatCannotStartStopsTheForward) {
  NetstackDouble stack(global_wg_state().get(), {{"10.1.0.0/16"}, {}});
  ::setenv("HALVARAN_RDP_CLIENT", (scratch_ / "no-such-client").c_str(), 1);
  ::testing::internal::CaptureStderr();
  auto a = launch("10.1.2.3");
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(a.ok);
  std::smatch m;
  // The route line shows that the forward was already set up when starting the client failed, so
  // there is something to stop.
  ASSERT_TRUE(std::regex_search(err, m, std::regex("dials 127\\.0\\.0\\.1:([0-9]+)\n"))) << err;
  const auto port = std::uint16_t(std::stoi(m[1]));
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    int s = test::connect_local(port);
    closed = s < 0;
    if (s >= 0) ::close(s);
    if (!closed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closed);
  // The failure is told by the command's answer alone; an exit event would report the end of a
  // client that never ran.
  EXPECT_TRUE(shell_->events_named("rdp-exit").empty());
}

TEST_F(RdpTunnelRoute, AHostOutsideTheTunnelIsLaunchedDirectly) {
  NetstackDouble stack(global_wg_state().get(), {{"10.1.0.0/16"}, {}});
  // A /16 compares the first two octets: 10.2 is not 10.1, so this host lies outside.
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
