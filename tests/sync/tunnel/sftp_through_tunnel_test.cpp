// The SFTP sync back-end to a server that only the WireGuard tunnel reaches: wireguard-go
// and sshd in the peer's namespace, this program in the client namespace, which has no
// route to the tunnel's addresses, and the tunnel started by the application's command.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/sshd_fixture.h"
#include "fixtures/wg_peer.h"
#include "ssh/ssh_test_support.h"
#include "sync/sync_device.h"
#include "wg/wg_state.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

// The global WgState is the first application's: the device's own is published instead.
struct FreshGlobalWgState {
  FreshGlobalWgState() { global_wg_state().reset_for_tests(); }
};

Json tunnel_config(const test::WireguardGoPeer& peer) {
  return Json{{"privateKey", peer.client_private_key()},
              {"peerPublicKey", peer.peer_public_key()},
              {"presharedKey", nullptr},
              {"endpoint", peer.endpoint()},
              {"address", peer.client_tunnel_addr()},
              {"allowedIps", Json::array({peer.peer_tunnel_addr() + "/24"})},
              {"persistentKeepalive", nullptr},
              {"mtu", nullptr},
              {"dns", Json::array({peer.peer_tunnel_addr()})}};
}

TEST(SyncThroughTunnel, AnSftpSyncGoesThroughTheTunnelToAServerOnlyItReaches) {
  test::TempHome home("sync-tunnel");
  fs::create_directories(home.known_hosts().parent_path());
  test::WireguardGoPeer peer;
  test::SshdOptions options;
  options.netns = &peer.peer_ns();
  options.address = peer.peer_tunnel_addr();
  test::SshdFixture sshd(options);
  sshd.write_known_hosts(home.known_hosts());
  const fs::path dir = sshd.scratch_dir();

  FreshGlobalWgState fresh;
  const Json document{{"revision", 1}, {"updatedAt", 10}, {"sessions", {{{"id", "behind"}, {"updatedAt", 1}}}}};
  test::SyncDevice device("master password 1", document);
  const Json settings = test::sftp_sync_settings(sshd, dir);

  // Without the tunnel the server is out of reach.
  auto unreachable = device.call("sync_now", settings, {{"payload", document}});
  EXPECT_EQ(unreachable.error(), "SSH error: Network is unreachable (os error 101)");

  auto up = test::invoke(device.app(), "wg_connect", {{"id", "t1"}, {"name", "Office"}, {"config", tunnel_config(peer)}});
  ASSERT_TRUE(up.ok) << up.error();
  auto first = device.call("sync_now", settings, {{"payload", document}});
  ASSERT_TRUE(first.ok) << first.error() << "\n" << sshd.log();
  EXPECT_EQ(first.value["status"], "uploaded") << first.value.dump();
  auto stored = test::read_text_file(dir / "halvaran-vault.enc");
  auto opened = device.open(std::vector<std::uint8_t>(stored.begin(), stored.end()));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(*opened, document);
  auto pulled = device.call("sync_pull", settings);
  ASSERT_TRUE(pulled.ok) << pulled.error();
  EXPECT_EQ(Json(pulled.value), document);
  // The server saw the connections come from our side of the tunnel.
  EXPECT_NE(sshd.log().find("from " + peer.client_tunnel_addr() + " port"), std::string::npos) << sshd.log();
  EXPECT_TRUE(test::invoke(device.app(), "wg_disconnect").ok);
}

}  // namespace
}  // namespace hv
