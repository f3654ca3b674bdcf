// Remote forwards end to end against a real sshd: the session asks the server to listen
// (tcpip-forward), the production forward handler is installed as the connect step does
// it, a client connects to the server's port and the bytes travel through the
// forwarded-tcpip channel to a local server on 127.0.0.1 and back, half-closes included.
// Opens with nothing filed in the registry are refused and leave the session usable; after
// ssh_connect the target serves the connection's forwards and a jump host none.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "ssh/actor_login.h"
#include "ssh/connect.h"
#include "ssh/exec.h"
#include "ssh/forwarded.h"
#include "ssh/ssh_test_support.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "support/tcp_peers.h"
#include "ssh/remote_forwards.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using test::run_task;
using test::connect_local;
using test::echo_then_trailer;
using test::LocalServer;
using test::pattern;
using test::read_to_end;
using test::Received;
using test::send_all_and_read;
using test::write_all;

class Forwarded : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new test::SshdFixture(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // A logged-in session with the production forward handler under a fresh forward key,
  // as the connect step leaves the target session.
  void SetUp() override {
    actor_ = test::login_actor(*server_);
    key_ = take_forward_key();
    install_forward_handler(*actor_, key_);
  }
  void TearDown() override {
    for (auto p : filed_) unregister_remote_forward(key_, p);
    actor_->close();
  }

  // Asks the server to listen on a port of its choosing on 127.0.0.1.
  std::uint16_t listen() {
    auto port = run_task(actor_->listen_forward("127.0.0.1", 0, deadline_in(10s)));
    if (!port) throw std::runtime_error("tcpip-forward refused: " + port.error().display() + "\n" + server_->log());
    return *port;
  }
  void file(std::uint16_t listen_port, std::string host, std::uint16_t port) {
    register_remote_forward(key_, listen_port, std::move(host), port);
    filed_.push_back(listen_port);
  }
  // How many opens the server saw refused so far.
  static std::size_t refusals() {
    const std::string log = server_->log();
    std::size_t n = 0;
    for (auto at = log.find("open failed: administratively prohibited"); at != std::string::npos;
         at = log.find("open failed: administratively prohibited", at + 1))
      ++n;
    return n;
  }
  // Connects to the server's port and expects the connection closed without any data.
  static void expect_closed_without_data(std::uint16_t port) {
    int s = connect_local(port);
    ASSERT_GE(s, 0);
    auto r = read_to_end(s);
    ::close(s);
    EXPECT_EQ(r.data, "");
    EXPECT_TRUE(r.eof || r.reset) << "the connection was not closed";
  }
  void expect_session_usable() {
    auto r = run_task(collect_command_output(actor_, "echo alive; exit 4", deadline_in(20s)));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->output, "alive\n");
    EXPECT_EQ(r->exit_status, std::optional<std::uint32_t>(4));
  }

  static test::SshdFixture* server_;
  std::shared_ptr<SessionActor> actor_;
  std::string key_;
  std::vector<std::uint16_t> filed_;
};
test::SshdFixture* Forwarded::server_ = nullptr;

TEST_F(Forwarded, ClientShutsItsSideFirstAndStillGetsEverythingBack) {
  // The local server lets a second pass before it reads, with a small receive buffer, so
  // the bytes pile up in front of it: the bridge holds data back inside the channel, and
  // with a little more than the kernel queues in front of a stalled reader (about 4 MiB
  // here) the client's end of data reaches the bridge while data is still held.
  const std::string trailer = "-- and that was all";
  LocalServer dest(
      [&](int c) {
        std::this_thread::sleep_for(1s);
        echo_then_trailer(c, trailer);
      },
      32 * 1024);
  auto bound = listen();
  file(bound, "127.0.0.1", dest.port());

  for (std::size_t size : {std::size_t{4608} * 1024, std::size_t{5120} * 1024, std::size_t{6144} * 1024}) {
    SCOPED_TRACE(size);
    const std::string payload = pattern(size, static_cast<unsigned>(size));
    int s = connect_local(bound);
    ASSERT_GE(s, 0);
    auto back = send_all_and_read(s, payload);
    EXPECT_TRUE(back.eof);
    EXPECT_EQ(back.data.size(), payload.size() + trailer.size());
    EXPECT_TRUE(back.data == payload + trailer) << "the bytes came back altered";
  }
  EXPECT_EQ(dest.accepted(), 3);
  expect_session_usable();
}

TEST_F(Forwarded, LocalServerShutsItsSideFirstAndStillGetsEverything) {
  const std::string greeting = pattern(2 * 1024 * 1024, 2);
  const std::string payload = pattern(3 * 1024 * 1024, 3);
  Received got;
  std::optional<LocalServer> dest;
  dest.emplace([&](int c) {
    write_all(c, greeting);
    ::shutdown(c, SHUT_WR);
    got = read_to_end(c);
  });
  auto bound = listen();
  file(bound, "127.0.0.1", dest->port());

  int s = connect_local(bound);
  ASSERT_GE(s, 0);
  // The client writes only after it has seen the local server's end of data: the way
  // towards the local server must still be open then.
  auto first = read_to_end(s);
  EXPECT_TRUE(first.eof);
  EXPECT_TRUE(first.data == greeting) << first.data.size();
  EXPECT_TRUE(write_all(s, payload));
  ::shutdown(s, SHUT_WR);
  // Once both directions have ended the channel closes, and so does the server's socket.
  auto rest = read_to_end(s);
  ::close(s);
  EXPECT_TRUE(rest.eof || rest.reset);
  EXPECT_EQ(rest.data, "");
  dest.reset();  // joins the local server's thread
  EXPECT_TRUE(got.eof);
  EXPECT_EQ(got.data.size(), payload.size());
  EXPECT_TRUE(got.data == payload) << "the bytes arrived altered";
  expect_session_usable();
}

TEST_F(Forwarded, OpensWithNothingFiledAreRefusedAndTheSessionGoesOn) {
  LocalServer dest([](int c) { echo_then_trailer(c, ""); });
  auto bound = listen();

  std::size_t before = refusals();
  // Never filed.
  expect_closed_without_data(bound);
  // Filed for another connection only.
  register_remote_forward("fwd-other-connection", bound, "127.0.0.1", dest.port());
  expect_closed_without_data(bound);
  unregister_remote_forward("fwd-other-connection", bound);
  // Filed and forgotten again.
  file(bound, "127.0.0.1", dest.port());
  unregister_remote_forward(key_, bound);
  expect_closed_without_data(bound);
  EXPECT_EQ(dest.accepted(), 0);
  EXPECT_EQ(refusals(), before + 3) << server_->log();
  expect_session_usable();

  // Filed once more, the same port is served: each open reads the registry afresh.
  file(bound, "127.0.0.1", dest.port());
  int s = connect_local(bound);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(write_all(s, "one"));
  char buf[3];
  ASSERT_EQ(::recv(s, buf, 3, MSG_WAITALL), 3);
  EXPECT_EQ(std::string_view(buf, 3), "one");
  // Forgetting the forward refuses later opens but leaves the running one alone.
  unregister_remote_forward(key_, bound);
  expect_closed_without_data(bound);
  ASSERT_TRUE(write_all(s, "two"));
  ::shutdown(s, SHUT_WR);
  auto rest = read_to_end(s);
  ::close(s);
  EXPECT_TRUE(rest.eof);
  EXPECT_EQ(rest.data, "two");
  EXPECT_EQ(dest.accepted(), 1);
  EXPECT_EQ(refusals(), before + 4);
  expect_session_usable();
}

TEST_F(Forwarded, AnUnreachableDestinationIsAcceptedAndEndsWithoutData) {
  auto bound = listen();
  // A port nothing listens on, by address and by a name that gives two addresses (both
  // refuse).
  auto dead = static_cast<std::uint16_t>(test::free_tcp_port());
  std::size_t before = refusals();
  file(bound, "127.0.0.1", dead);
  expect_closed_without_data(bound);
  file(bound, "localhost", dead);
  expect_closed_without_data(bound);
  // Accepted, not refused: the server saw no open failure.
  EXPECT_EQ(refusals(), before);
  expect_session_usable();
}

// The connect step itself: the target session serves the forwards filed under the
// connection's forward key, a jump host's session none at all.
TEST_F(Forwarded, AfterConnectTheTargetServesItsForwardsAndAJumpHostNone) {
  test::TempHome home("fwd");  // known hosts learned on first contact land here
  Application app;
  app.set_handle(std::make_shared<test::RecordingShell>());
  auto login = [](const test::SshdFixture& s) {
    return Json{{"host", s.host()}, {"port", s.port()}, {"username", s.user()},
                {"privateKeyPath", s.private_key_path().string()}};
  };
  Json params = login(*server_);
  params["authMethod"] = "key";
  params["shell"] = false;
  params["keepAliveSecs"] = 0;
  params["cols"] = 80;
  params["rows"] = 24;
  params["jumpHosts"] = Json::array({login(*server_)});
  auto a = test::invoke(app, "ssh_connect", {{"params", params}});
  ASSERT_TRUE(a.ok) << a.error() << "\n" << server_->log();
  const auto id = a.value.at("connectionId").get<std::string>();
  auto conn = run_task(lookup_connection(app.state<SshState>(), id));
  ASSERT_TRUE(conn);
  const auto record = *conn;
  ASSERT_EQ(record->jump_handles.size(), 1u);
  EXPECT_EQ(record->forward_key.rfind("fwd-", 0), 0u);

  LocalServer dest([](int c) { echo_then_trailer(c, "!"); });
  auto on_target = run_task(record->handle->listen_forward("127.0.0.1", 0, deadline_in(10s)));
  ASSERT_TRUE(on_target) << on_target.error().display();
  register_remote_forward(record->forward_key, *on_target, "127.0.0.1", dest.port());
  int s = connect_local(*on_target);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(write_all(s, "through the connection"));
  ::shutdown(s, SHUT_WR);
  auto back = read_to_end(s);
  ::close(s);
  EXPECT_TRUE(back.eof);
  EXPECT_EQ(back.data, "through the connection!");

  // Whatever is filed, under the connection's key or under the empty key of a hop, the
  // jump host's session refuses.
  auto on_hop = run_task(record->jump_handles[0]->listen_forward("127.0.0.1", 0, deadline_in(10s)));
  ASSERT_TRUE(on_hop) << on_hop.error().display();
  register_remote_forward(record->forward_key, *on_hop, "127.0.0.1", dest.port());
  register_remote_forward("", *on_hop, "127.0.0.1", dest.port());
  std::size_t before = refusals();
  expect_closed_without_data(*on_hop);
  EXPECT_EQ(refusals(), before + 1);
  EXPECT_EQ(dest.accepted(), 1);

  unregister_remote_forward(record->forward_key, *on_target);
  unregister_remote_forward(record->forward_key, *on_hop);
  unregister_remote_forward("", *on_hop);
  EXPECT_TRUE(test::invoke(app, "ssh_disconnect", {{"connectionId", id}}).ok);
}

}  // namespace
}  // namespace hv
