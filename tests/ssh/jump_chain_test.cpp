// Connections through jump hosts against real servers, every byte checked: through one hop
// (OpenSSH and Dropbear on either side of it) and through two, the largest command output,
// an SFTP download and upload, a shell burst and a local tunnel both ways, then a small
// command on the same connection; and ssh_disconnect ends every hop's session on its server.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "fixtures/dropbear_fixture.h"
#include "fixtures/sshd_fixture.h"
#include "lib/encoding.h"
#include "ssh/exec.h"
#include "ssh/ssh_test_support.h"
#include "support/connect_params.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "support/tcp_peers.h"
#include "support/terminal_events.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

enum class ServerKind { OpenSsh, Dropbear };

// One server of a chain, of either kind.
struct ChainServer {
  explicit ChainServer(ServerKind kind) {
    if (kind == ServerKind::OpenSsh) sshd = std::make_unique<test::SshdFixture>();
    else dropbear = std::make_unique<test::DropbearFixture>();
  }
  Json login() const {
    if (sshd) return test::key_login_params(*sshd);
    return Json{{"host", dropbear->host()},       {"port", dropbear->port()},
                {"username", dropbear->user()},   {"authMethod", "key"},
                {"privateKeyPath", dropbear->private_key_path().string()},
                {"keepAliveSecs", 0},            {"cols", 80},
                {"rows", 24}};
  }
  Json as_hop() const {
    auto l = login();
    return Json{{"host", l["host"]}, {"port", l["port"]}, {"username", l["username"]},
                {"privateKeyPath", l["privateKeyPath"]}};
  }
  bool wait_for_no_connections() const {
    return sshd ? sshd->wait_for_no_connections(10s) : dropbear->wait_for_no_connections(10s);
  }
  std::string log() const { return (sshd ? sshd->log() : dropbear->log()).substr(0, 4000); }

  std::unique_ptr<test::SshdFixture> sshd;
  std::unique_ptr<test::DropbearFixture> dropbear;
};

// Printable bytes, so that the command's output and the terminal carry them unchanged
// (no line ends for the terminal to rewrite), drawn from a seeded pattern.
std::string printable(std::size_t n, unsigned seed) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto s = test::pattern(n, seed);
  for (auto& c : s) c = kAlphabet[static_cast<unsigned char>(c) % kAlphabet.size()];
  return s;
}

// Whether `got` is exactly `want`, naming the first difference instead of printing megabytes.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << got.size() << " bytes in place of " << want.size()
                                       << ", the first difference at " << at;
}

class JumpChain : public ::testing::Test {
 protected:
  void SetUp() override { app_.set_handle(shell_); }
  void TearDown() override {
    if (!id_.empty()) test::invoke(app_, "ssh_disconnect", {{"connectionId", id_}});
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  void start_servers(const std::vector<ServerKind>& hops, ServerKind target) {
    for (ServerKind k : hops) hops_.push_back(std::make_unique<ChainServer>(k));
    target_ = std::make_unique<ChainServer>(target);
  }

  std::string logs() const {
    std::string all;
    for (const auto& h : hops_) all += h->log() + "\n";
    return all + target_->log();
  }

  // Connects to the target through every hop; empty when that failed.
  std::string connect(bool shell) {
    auto p = target_->login();
    p["shell"] = shell;
    p["jumpHosts"] = Json::array();
    for (const auto& h : hops_) p["jumpHosts"].push_back(h->as_hop());
    auto a = test::invoke(app_, "ssh_connect", {{"params", p}});
    EXPECT_TRUE(a.ok) << a.error() << "\n" << logs();
    if (a.ok) id_ = a.value.at("connectionId").get<std::string>();
    return id_;
  }

  test::Answer call(const std::string& name, Json args) {
    args["connectionId"] = id_;
    return test::invoke(app_, name, std::move(args), 120s);
  }

  // A folder of this machine, where every server runs, that the test account owns.
  fs::path account_folder(const std::string& name) {
    if (dir_.empty()) dir_ = test::fresh_dir("jump-chain");
    fs::path p = dir_ / name;
    fs::create_directories(p);
    const passwd* account = ::getpwnam(target_->login()["username"].get<std::string>().c_str());
    EXPECT_NE(account, nullptr);
    if (account) {
      EXPECT_EQ(::chown(dir_.c_str(), account->pw_uid, account->pw_gid), 0);
      EXPECT_EQ(::chown(p.c_str(), account->pw_uid, account->pw_gid), 0);
    }
    return p;
  }

  // The terminal's output of the connection so far.
  std::string terminal_output() const {
    std::string all;
    for (const auto& e : shell_->events_named("ssh://data")) {
      if (e.payload.at("connectionId") != id_) continue;
      auto bytes = base64_decode(e.payload.at("data").get<std::string>());
      if (bytes) all.append(bytes->begin(), bytes->end());
    }
    return all;
  }

  // The largest command output, SFTP both ways, a shell burst and a local tunnel both
  // ways, each checked byte for byte, then a small command on the same connection.
  void every_byte_arrives();
  // ssh_disconnect while the target's shell is sending: no process of the connection stays
  // on any server.
  void disconnect_ends_every_session();

  test::TempHome home_{"jump-chain"};  // the servers' keys are learned on first contact
  std::shared_ptr<test::RecordingShell> shell_ = std::make_shared<test::RecordingShell>();
  Application app_;
  std::vector<std::unique_ptr<ChainServer>> hops_;
  std::unique_ptr<ChainServer> target_;
  fs::path dir_;
  std::string id_;
};

void JumpChain::every_byte_arrives() {
  ASSERT_FALSE(connect(true).empty());
  const fs::path files = account_folder("files");

  // The largest output a command may give.
  const std::string output = printable(kExecOutputCap, 1);
  test::spit(files / "output", output);
  auto ran = call("ssh_exec", {{"command", "cat " + (files / "output").string()}});
  ASSERT_TRUE(ran.ok) << ran.value.dump().substr(0, 400) << "\n" << logs();
  EXPECT_TRUE(same_bytes(ran.value.get<std::string>(), output));

  // SFTP both ways.
  const std::string file = test::pattern(16u << 20, 2);
  const fs::path local = account_folder("local");
  test::spit(files / "down.bin", file);
  Json items = Json::array({Json{{"remotePath", (files / "down.bin").string()}, {"localPath", ""}}});
  auto down = call("sftp_download_batch", {{"transferId", "down"}, {"items", items}, {"target", {{"dir", local.string()}}}});
  ASSERT_TRUE(down.ok) << down.value.dump();
  EXPECT_EQ(down.value, 1);
  EXPECT_TRUE(same_bytes(test::slurp(local / "down.bin"), file));
  const fs::path remote = account_folder("remote");
  const std::string upload = test::pattern(16u << 20, 3);
  test::spit(local / "up.bin", upload);
  auto up = call("sftp_upload_batch",
                 {{"transferId", "up"}, {"localPaths", {(local / "up.bin").string()}}, {"remoteDir", remote.string()}});
  ASSERT_TRUE(up.ok) << up.value.dump();
  EXPECT_EQ(up.value, 1);
  EXPECT_TRUE(same_bytes(test::slurp(remote / "up.bin"), upload));

  // A burst of terminal output, between marks the typed line's echo does not hold.
  const std::string burst = printable(1u << 20, 4);
  test::spit(files / "burst", burst);
  auto typed = call("ssh_write", {{"data", "stty raw -echo; printf '<%s>' $((20+22)); cat " + (files / "burst").string() +
                                               "; printf '<%s>' $((20+23))\n"}});
  ASSERT_TRUE(typed.ok) << typed.error();
  ASSERT_TRUE(test::wait_terminal_output(*shell_, id_, "<43>", 60s)) << terminal_output().size();
  const std::string seen = terminal_output();
  const auto from = seen.find("<42>");
  ASSERT_NE(from, std::string::npos);
  EXPECT_TRUE(same_bytes(seen.substr(from + 4, seen.rfind("<43>") - from - 4), burst));

  // A local tunnel to an echo on this machine, 64 MiB each way at once.
  test::LocalServer echo([](int c) { test::echo_then_trailer(c, ""); });
  const auto port = test::free_port();
  Json spec{{"id", "t"},
            {"kind", "local"},
            {"sessionId", "session-t"},
            {"listenHost", "127.0.0.1"},
            {"listenPort", port},
            {"destHost", "127.0.0.1"},
            {"destPort", echo.port()},
            {"connectionId", id_}};
  auto started = test::invoke(app_, "tunnel_start", {{"tunnel", spec}});
  ASSERT_TRUE(started.ok) << started.error();
  const std::string stream = test::pattern(64u << 20, 5);
  int s = test::connect_local(port);
  ASSERT_GE(s, 0);
  EXPECT_TRUE(same_bytes(test::echo_round_trip(s, stream, 120s), stream));
  ::close(s);
  EXPECT_TRUE(test::invoke(app_, "tunnel_stop", {{"tunnelId", "t"}}).ok);

  // The connection still serves a small command.
  auto small = call("ssh_exec", {{"command", "echo still-$((6*7))"}});
  ASSERT_TRUE(small.ok) << small.value.dump();
  EXPECT_EQ(small.value, OrderedJson("still-42\n"));
}

void JumpChain::disconnect_ends_every_session() {
  ASSERT_FALSE(connect(true).empty());
  auto ran = call("ssh_exec", {{"command", "echo through-$((6*7))"}});
  ASSERT_TRUE(ran.ok) << ran.value.dump();
  EXPECT_EQ(ran.value, OrderedJson("through-42\n"));
  // The target is still sending when the user disconnects.
  ASSERT_TRUE(call("ssh_write", {{"data", "yes streaming-$((6*7))\n"}}).ok);
  ASSERT_TRUE(test::wait_terminal_output(*shell_, id_, "streaming-42", 30s)) << terminal_output().size();
  ASSERT_TRUE(call("ssh_disconnect", {}).ok);
  id_.clear();
  for (std::size_t i = 0; i < hops_.size(); ++i)
    EXPECT_TRUE(hops_[i]->wait_for_no_connections()) << "hop " << i << " still serves the connection";
  EXPECT_TRUE(target_->wait_for_no_connections()) << "the target still serves the connection";
}

// A target that has gone silent never closes the hop's channel to it: the hop's session
// still ends on its server when the user disconnects.
TEST_F(JumpChain, DisconnectEndsTheHopsWhenTheTargetIsSilent) {
  start_servers({ServerKind::OpenSsh, ServerKind::OpenSsh}, ServerKind::OpenSsh);
  ASSERT_FALSE(connect(false).empty());
  auto ran = call("ssh_exec", {{"command", "echo through-$((6*7))"}});
  ASSERT_TRUE(ran.ok) << ran.value.dump();
  target_->sshd->freeze_connections();
  ASSERT_TRUE(call("ssh_disconnect", {}).ok);
  id_.clear();
  for (std::size_t i = 0; i < hops_.size(); ++i)
    EXPECT_TRUE(hops_[i]->wait_for_no_connections()) << "hop " << i << " still serves the connection";
  target_->sshd->thaw_connections();
  EXPECT_TRUE(target_->wait_for_no_connections()) << "the target still serves the connection";
}

TEST_F(JumpChain, OpenSshToOpenSshCarriesEveryByte) {
  start_servers({ServerKind::OpenSsh}, ServerKind::OpenSsh);
  every_byte_arrives();
}
TEST_F(JumpChain, DropbearToOpenSshCarriesEveryByte) {
  start_servers({ServerKind::Dropbear}, ServerKind::OpenSsh);
  every_byte_arrives();
}
TEST_F(JumpChain, OpenSshToDropbearCarriesEveryByte) {
  start_servers({ServerKind::OpenSsh}, ServerKind::Dropbear);
  every_byte_arrives();
}
TEST_F(JumpChain, TwoHopsCarryEveryByte) {
  start_servers({ServerKind::OpenSsh, ServerKind::OpenSsh}, ServerKind::OpenSsh);
  every_byte_arrives();
}

TEST_F(JumpChain, DisconnectThroughOpenSshToOpenSshLeavesNoSession) {
  start_servers({ServerKind::OpenSsh}, ServerKind::OpenSsh);
  disconnect_ends_every_session();
}
TEST_F(JumpChain, DisconnectThroughDropbearToOpenSshLeavesNoSession) {
  start_servers({ServerKind::Dropbear}, ServerKind::OpenSsh);
  disconnect_ends_every_session();
}
TEST_F(JumpChain, DisconnectThroughOpenSshToDropbearLeavesNoSession) {
  start_servers({ServerKind::OpenSsh}, ServerKind::Dropbear);
  disconnect_ends_every_session();
}
TEST_F(JumpChain, DisconnectThroughTwoHopsLeavesNoSession) {
  start_servers({ServerKind::OpenSsh, ServerKind::OpenSsh}, ServerKind::OpenSsh);
  disconnect_ends_every_session();
}

}  // namespace
}  // namespace hv
