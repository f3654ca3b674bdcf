// Remote tunnels against a real sshd: a client on the server's port reaches the local
// destination both ways, the refusal sentence, stop frees the server's port (also after the
// connection ended), port 0 is filed under the port the server chose, and a port that
// another tunnel of the connection holds is refused without disturbing it.
#include <gtest/gtest.h>

#include <thread>

#include "ssh/remote_forwards.h"
#include "tunnel/tunnel_harness.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using namespace hv::test;

const std::string kRefusedPrefix = "The server refused to listen on ";
const std::string kRefusedMiddle =
    ". The port may be taken there, or sshd may not allow it (AllowTcpForwarding). ";

class RemoteTunnel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new SshdFixture();
    SshdOptions strict;
    strict.config = {"PermitListen none"};
    strict_ = new SshdFixture(strict);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete strict_;
    server_ = strict_ = nullptr;
  }
  void SetUp() override {
    conn_ = t_.connect(*server_);
    key_ = forward_key_of(t_.app(), conn_);
  }

  // A round trip through the server's port: what was sent comes back with the trailer.
  static void expect_round_trip(std::uint16_t port, const std::string& payload, const std::string& trailer) {
    int s = connect_local(port);
    ASSERT_GE(s, 0) << "nothing listens on the server's port " << port;
    auto back = send_all_and_read(s, payload);
    EXPECT_TRUE(back.eof);
    EXPECT_TRUE(back.data == payload + trailer) << back.data.size();
  }
  // sshd closes its listener when the forward is cancelled; give it a moment.
  static bool port_closed(std::uint16_t port) {
    for (int i = 0; i < 50; ++i) {
      int s = connect_local(port);
      if (s < 0) return true;
      ::close(s);
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static SshdFixture* server_;
  static SshdFixture* strict_;
  TunnelApp t_;
  std::string conn_;
  std::string key_;
};
SshdFixture* RemoteTunnel::server_ = nullptr;
SshdFixture* RemoteTunnel::strict_ = nullptr;

TEST_F(RemoteTunnel, AClientOnTheServersPortReachesTheDestinationBothWays) {
  LocalServer dest([](int c) { echo_then_trailer(c, "|local"); });
  auto port = free_port();
  auto a = t_.start(tunnel_spec("r1", "remote", "127.0.0.1", port, "127.0.0.1", dest.port(), conn_));
  ASSERT_TRUE(a.ok) << a.error() << "\n" << server_->log();
  EXPECT_TRUE(a.value.is_null());
  EXPECT_EQ(lookup_remote_forward(key_, port), (RemoteForwardDest{"127.0.0.1", dest.port()}));
  expect_round_trip(port, pattern(2 * 1024 * 1024, 21), "|local");
  expect_round_trip(port, "second", "|local");
  EXPECT_EQ(dest.accepted(), 2);

  EXPECT_TRUE(t_.stop("r1").ok);
  EXPECT_FALSE(lookup_remote_forward(key_, port));
  EXPECT_TRUE(port_closed(port)) << "the server still listens";
  // The port is free on the server again: the same tunnel starts anew.
  ASSERT_TRUE(t_.start(tunnel_spec("r1", "remote", "127.0.0.1", port, "127.0.0.1", dest.port(), conn_)).ok);
  expect_round_trip(port, "again", "|local");
  EXPECT_TRUE(t_.stop("r1").ok);
}

TEST_F(RemoteTunnel, RefusalsNameTheAddressAndLeaveNothingFiled) {
  // A privileged port: the account is not root.
  auto a = t_.start(tunnel_spec("r2", "remote", "127.0.0.1", 80, "127.0.0.1", 9, conn_));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error().rfind(kRefusedPrefix + "127.0.0.1:80" + kRefusedMiddle, 0), 0u) << a.error();
  EXPECT_GT(a.error().size(), (kRefusedPrefix + "127.0.0.1:80" + kRefusedMiddle).size()) << "no library text";
  EXPECT_FALSE(lookup_remote_forward(key_, 80));
  EXPECT_EQ(remote_port_of(t_.app(), "r2"), 0);

  // PermitListen none.
  auto strict_conn = t_.connect(*strict_);
  auto port = free_port();
  auto b = t_.start(tunnel_spec("r3", "remote", "127.0.0.1", port, "127.0.0.1", 9, strict_conn));
  ASSERT_FALSE(b.ok);
  EXPECT_EQ(b.error().rfind(kRefusedPrefix + "127.0.0.1:" + std::to_string(port) + kRefusedMiddle, 0), 0u)
      << b.error();
  EXPECT_FALSE(lookup_remote_forward(forward_key_of(t_.app(), strict_conn), port));
  EXPECT_TRUE(t_.stop("r3").ok);
}

TEST_F(RemoteTunnel, StopAfterTheConnectionEndedRemovesBothEntries) {
  auto port = free_port();
  ASSERT_TRUE(t_.start(tunnel_spec("r4", "remote", "127.0.0.1", port, "127.0.0.1", 9, conn_)).ok);
  ASSERT_TRUE(t_.disconnect(conn_).ok);
  EXPECT_EQ(remote_port_of(t_.app(), "r4"), port) << "ending the connection does not stop its tunnels";
  auto began = std::chrono::steady_clock::now();
  auto a = t_.stop("r4");
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(remote_port_of(t_.app(), "r4"), 0);
  EXPECT_FALSE(lookup_remote_forward(key_, port));
}

TEST_F(RemoteTunnel, PortZeroIsFiledUnderThePortTheServerChose) {
  LocalServer dest([](int c) { echo_then_trailer(c, "!"); });
  ASSERT_TRUE(t_.start(tunnel_spec("r5", "remote", "127.0.0.1", 0, "127.0.0.1", dest.port(), conn_)).ok);
  auto port = remote_port_of(t_.app(), "r5");
  ASSERT_NE(port, 0);
  EXPECT_FALSE(lookup_remote_forward(key_, 0));
  EXPECT_EQ(lookup_remote_forward(key_, port), (RemoteForwardDest{"127.0.0.1", dest.port()}));
  expect_round_trip(port, "zero", "!");
  EXPECT_TRUE(t_.stop("r5").ok);
  EXPECT_FALSE(lookup_remote_forward(key_, port));
  EXPECT_TRUE(port_closed(port)) << "the cancel named the wrong port";
}

TEST_F(RemoteTunnel, APortAnotherTunnelOfTheConnectionHoldsIsRefused) {
  LocalServer first([](int c) { echo_then_trailer(c, "first"); });
  auto port = free_port();
  ASSERT_TRUE(t_.start(tunnel_spec("r6", "remote", "127.0.0.1", port, "127.0.0.1", first.port(), conn_)).ok);
  auto a = t_.start(tunnel_spec("r7", "remote", "127.0.0.1", port, "127.0.0.1", 9, conn_));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "Port " + std::to_string(port) + " on the server is already forwarded by another tunnel of this connection.");
  // The first tunnel is untouched.
  EXPECT_EQ(lookup_remote_forward(key_, port), (RemoteForwardDest{"127.0.0.1", first.port()}));
  expect_round_trip(port, "", "first");
  EXPECT_TRUE(t_.stop("r7").ok);
  expect_round_trip(port, "", "first");
  EXPECT_TRUE(t_.stop("r6").ok);
}

}  // namespace
}  // namespace hv
