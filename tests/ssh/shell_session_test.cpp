// ssh_connect and the terminal commands against real OpenSSH servers: typing and output,
// resize, a burst larger than one chunk, a large paste into a program that echoes it, the
// end reasons, jump chains, keep-alive loss, the end of a file-transfer connection and its
// watcher, and the session going with the connection's record.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "fixtures/sshd_fixture.h"
#include "app/application.h"
#include "lib/encoding.h"
#include "ssh/connect.h"
#include "ssh/shell_session.h"
#include "ssh/ssh_state.h"
#include "ssh/ssh_test_support.h"
#include "support/connect_params.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "support/run_task.h"
#include "support/terminal_events.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using test::SshdFixture;
using test::SshdOptions;

class ShellSessionTest : public ::testing::Test {
 public:
  void SetUp() override { app_.set_handle(shell_); }
  void TearDown() override {
    for (const auto& id : opened_) test::invoke(app_, "ssh_disconnect", {{"connectionId", id}});
  }

  static Json params_for(const SshdFixture& s) { return test::key_login_params(s); }
  static Json hop_for(const SshdFixture& s) {
    return Json{{"host", s.host()}, {"port", s.port()}, {"username", s.user()},
                {"privateKeyPath", s.private_key_path().string()}};
  }

  test::Answer connect_answer(const Json& params) {
    auto a = test::invoke(app_, "ssh_connect", {{"params", params}});
    if (a.ok) opened_.push_back(a.value.at("connectionId").get<std::string>());
    return a;
  }
  std::string connect(const Json& params) {
    auto a = connect_answer(params);
    EXPECT_TRUE(a.ok) << a.error();
    return a.ok ? a.value.at("connectionId").get<std::string>() : std::string();
  }

  test::Answer write(const std::string& id, const std::string& data) {
    return test::invoke(app_, "ssh_write", {{"connectionId", id}, {"data", data}});
  }

  using Events = std::vector<test::RecordingShell::Event>;

  // Every "ssh://data" chunk of a connection, decoded, in seq order.
  static std::vector<std::pair<std::uint64_t, std::string>> chunks_in(const Events& events, const std::string& id) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const auto& e : events) {
      if (e.name != "ssh://data" || e.payload.at("connectionId") != id) continue;
      auto bytes = base64_decode(e.payload.at("data").get<std::string>());
      out.emplace_back(e.payload.at("seq").get<std::uint64_t>(), std::string(bytes->begin(), bytes->end()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string output_in(const Events& events, const std::string& id) {
    std::string all;
    for (const auto& c : chunks_in(events, id)) all += c.second;
    return all;
  }
  static std::vector<std::string> closed_in(const Events& events, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.name == "ssh://closed" && e.payload.at("connectionId") == id)
        out.push_back(e.payload.at("reason").get<std::string>());
    return out;
  }
  std::vector<std::pair<std::uint64_t, std::string>> chunks(const std::string& id) const {
    return chunks_in(shell_->events(), id);
  }
  std::string output(const std::string& id) const { return output_in(shell_->events(), id); }
  std::vector<std::string> closed_reasons(const std::string& id) const { return closed_in(shell_->events(), id); }

  bool wait_output(const std::string& id, const std::string& needle, std::chrono::milliseconds limit = 15s) {
    return test::wait_terminal_output(*shell_, id, needle, limit);
  }
  std::optional<std::string> wait_closed(const std::string& id, std::chrono::milliseconds limit = 15s) {
    shell_->wait_events([&](const Events& ev) { return !closed_in(ev, id).empty(); }, limit);
    auto r = closed_reasons(id);
    if (r.empty()) return std::nullopt;
    return r.front();
  }

  test::TempHome home_{"shell"};  // known_hosts learned on first contact lands here
  std::shared_ptr<test::RecordingShell> shell_ = std::make_shared<test::RecordingShell>();
  Application app_;
  std::vector<std::string> opened_;
};

TEST_F(ShellSessionTest, TypedCommandRoundTripsAndAnswerNamesTheConnection) {
  SshdFixture server;
  auto a = connect_answer(params_for(server));
  ASSERT_TRUE(a.ok) << a.error();
  auto id = a.value.at("connectionId").get<std::string>();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(a.value.at("viaTunnel"), false);

  ASSERT_TRUE(write(id, "echo hv-$((40+2))\n").ok);
  ASSERT_TRUE(wait_output(id, "hv-42")) << output(id);
  // Non-ASCII typing goes out as its UTF-8 bytes and comes back through the echo.
  ASSERT_TRUE(write(id, "printf '%s\\n' \"\xC3\xA9t\xC3\xA9-$((1+1))\"\n").ok);
  ASSERT_TRUE(wait_output(id, "\xC3\xA9t\xC3\xA9-2")) << output(id);

  // Chunks are numbered from 1 without gaps, and the backlog ends at the last one.
  auto cs = chunks(id);
  for (std::size_t i = 0; i < cs.size(); ++i) EXPECT_EQ(cs[i].first, i + 1);
  auto backlog = test::invoke(app_, "ssh_scrollback", {{"connectionId", id}});
  ASSERT_TRUE(backlog.ok) << backlog.error();
  EXPECT_GE(backlog.value.at("lastSeq").get<std::uint64_t>(), cs.size());
  auto data = base64_decode(backlog.value.at("data").get<std::string>());
  ASSERT_TRUE(data);
  EXPECT_NE(std::string(data->begin(), data->end()).find("hv-42"), std::string::npos);

  // The known_hosts of the temporary home has learned the server.
  EXPECT_NE(test::slurp(home_.known_hosts()).find("[127.0.0.1]:" + std::to_string(server.port())), std::string::npos);
}

TEST_F(ShellSessionTest, ResizeIsSeenByStty) {
  SshdFixture server;
  auto id = connect(params_for(server));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(write(id, "stty size; echo sized-$((2*3))\n").ok);
  ASSERT_TRUE(wait_output(id, "sized-6"));
  EXPECT_NE(output(id).find("24 80"), std::string::npos) << output(id);

  auto r = test::invoke(app_, "ssh_resize", {{"connectionId", id}, {"cols", 133}, {"rows", 41}});
  ASSERT_TRUE(r.ok) << r.error();
  ASSERT_TRUE(write(id, "stty size; echo sized-$((3*3))\n").ok);
  ASSERT_TRUE(wait_output(id, "sized-9"));
  EXPECT_NE(output(id).find("41 133"), std::string::npos) << output(id);

  auto too_wide = test::invoke(app_, "ssh_resize", {{"connectionId", id}, {"cols", 4294967296ull}, {"rows", 41}});
  EXPECT_FALSE(too_wide.ok);
  EXPECT_EQ(too_wide.error().rfind("invalid args `cols` for command `ssh_resize`", 0), 0u) << too_wide.error();
}

TEST_F(ShellSessionTest, BurstIsSplitIntoBoundedChunksAndNothingIsLost) {
  SshdFixture server;
  auto id = connect(params_for(server));
  ASSERT_FALSE(id.empty());
  // The typed line itself holds no Z (it names it in octal).
  // More than any one chunk can hold, however the output is cut into data events.
  ASSERT_TRUE(write(id, "head -c 700000 /dev/zero | tr '\\0' '\\132'; echo; echo burst-$((5*5))\n").ok);
  ASSERT_TRUE(wait_output(id, "burst-25")) << output(id).size();
  auto all = output(id);
  EXPECT_EQ(std::count(all.begin(), all.end(), 'Z'), 700000);
  // No chunk holds more than the threshold plus one data event; the actor merges the packets
  // that arrive while the loop is behind into events of at most 256 KiB.
  for (const auto& c : chunks(id)) EXPECT_LE(c.second.size(), 65'535u + 262'144u);
  EXPECT_GE(chunks(id).size(), 3u);
}

TEST_F(ShellSessionTest, LargePasteIntoAnEchoingProgramDoesNotStall) {
  SshdFixture server;
  auto id = connect(params_for(server));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(write(id, "cat\n").ok);
  // 8 MiB of lines, echoed by the terminal and again by cat: far beyond every window and
  // buffer on the way, so the paste only gets through if output is read while it is written.
  std::string line(127, 'p');
  line += '\n';
  std::string paste;
  while (paste.size() < 8u * 1024 * 1024) paste += line;
  ASSERT_TRUE(write(id, paste).ok);
  ASSERT_TRUE(write(id, "\x04").ok);  // end of cat's input
  ASSERT_TRUE(write(id, "echo pasted-$((6*7))\n").ok);
  // A stall never ends; a loaded machine with the sanitizers echoes a few hundred KB a second.
  ASSERT_TRUE(wait_output(id, "pasted-42", 180s)) << output(id).size();
  // The terminal's echo alone is the size of the paste (cat's copy comes on top).
  auto all = output(id);
  EXPECT_GE(static_cast<std::size_t>(std::count(all.begin(), all.end(), 'p')), (paste.size() / 128) * 127);
}

TEST_F(ShellSessionTest, EndReasonsAndTheCommandsAfterTheEnd) {
  struct Case {
    const char* name;
    std::function<void(ShellSessionTest&, SshdFixture&, const std::string&)> end;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"shell exits with a status",
       [](ShellSessionTest& t, SshdFixture&, const std::string& id) { ASSERT_TRUE(t.write(id, "exit 130\n").ok); },
       "Shell exited (code 130)"},
      {"output after the exit is still delivered",
       [](ShellSessionTest& t, SshdFixture&, const std::string& id) {
         ASSERT_TRUE(t.write(id, "head -c 300000 /dev/zero | tr '\\0' '\\132'; exit 3\n").ok);
       },
       "Shell exited (code 3)"},
      {"user disconnects",
       [](ShellSessionTest& t, SshdFixture&, const std::string& id) {
         ASSERT_TRUE(test::invoke(t.app_, "ssh_disconnect", {{"connectionId", id}}).ok);
       },
       "Disconnected by user"},
      {"server goes away",
       [](ShellSessionTest&, SshdFixture& s, const std::string&) { s.stop(/*drop_connections=*/true); },
       "Connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SshdFixture server;
    auto id = connect(params_for(server));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(write(id, "echo ready-$((1+2))\n").ok);
    ASSERT_TRUE(wait_output(id, "ready-3"));
    c.end(*this, server, id);
    auto reason = wait_closed(id);
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, c.reason);
    if (std::string(c.name) == "output after the exit is still delivered") {
      // The server reports the exit before it has drained the terminal.
      auto all = output(id);
      EXPECT_EQ(std::count(all.begin(), all.end(), 'Z'), 300000);
    }
    // The last chunk came before the end, and the backlog ends at it.
    auto closed_at = shell_->events();
    bool data_after_close = false, seen_close = false;
    for (const auto& e : closed_at) {
      if (e.payload.value("connectionId", "") != id) continue;
      if (e.name == "ssh://closed") seen_close = true;
      else if (seen_close && e.name == "ssh://data") data_after_close = true;
    }
    EXPECT_FALSE(data_after_close);
    auto cs = chunks(id);
    auto backlog = test::invoke(app_, "ssh_scrollback", {{"connectionId", id}});
    if (std::string(c.reason) != "Disconnected by user") {
      ASSERT_TRUE(backlog.ok) << backlog.error();
      ASSERT_FALSE(cs.empty());
      EXPECT_EQ(backlog.value.at("lastSeq").get<std::uint64_t>(), cs.back().first);
      auto w = write(id, "echo again\n");
      EXPECT_EQ(w.error(), "Shell channel is closed");
      auto r = test::invoke(app_, "ssh_resize", {{"connectionId", id}, {"cols", 10}, {"rows", 10}});
      EXPECT_EQ(r.error(), "Shell channel is closed");
    } else {
      EXPECT_EQ(backlog.error(), "Connection " + id + " not found");
    }
    EXPECT_EQ(closed_reasons(id).size(), 1u);
  }
}

// The modules above ssh learn of a connection's end through the state's hooks: once per
// end, after the last output and before the web UI hears "ssh://closed".
TEST_F(ShellSessionTest, EndOfAConnectionIsAnnouncedBeforeTheTerminalHearsOfIt) {
  struct Announcement {
    std::string id;
    bool closed_already;
    bool output_delivered;
  };
  auto mu = std::make_shared<std::mutex>();
  auto announced = std::make_shared<std::vector<Announcement>>();
  app_.state<SshState>().connection_end->add([mu, announced, shell = shell_](const std::string& id) -> Task<> {
    auto events = shell->events();
    std::lock_guard lk(*mu);
    announced->push_back({id, !closed_in(events, id).empty(), output_in(events, id).find("bye-5") != std::string::npos});
    co_return;
  });
  for (bool user_ends : {false, true}) {
    SCOPED_TRACE(user_ends ? "user disconnects" : "shell exits");
    SshdFixture server;
    auto id = connect(params_for(server));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(write(id, "echo bye-$((2+3))\n").ok);
    ASSERT_TRUE(wait_output(id, "bye-5"));
    if (user_ends) ASSERT_TRUE(test::invoke(app_, "ssh_disconnect", {{"connectionId", id}}).ok);
    else ASSERT_TRUE(write(id, "exit\n").ok);
    ASSERT_TRUE(wait_closed(id));
    std::lock_guard lk(*mu);
    ASSERT_EQ(announced->size(), 1u);
    EXPECT_EQ(announced->front().id, id);
    EXPECT_FALSE(announced->front().closed_already);
    EXPECT_TRUE(announced->front().output_delivered);
    announced->clear();
  }
}

TEST_F(ShellSessionTest, UnknownConnectionsAndRepeatedDisconnect) {
  const std::string ghost = "00000000-0000-4000-8000-000000000000";
  for (const char* cmd : {"ssh_write", "ssh_resize", "ssh_scrollback"}) {
    Json args{{"connectionId", ghost}, {"data", "x"}, {"cols", 1}, {"rows", 1}};
    auto a = test::invoke(app_, cmd, args);
    EXPECT_EQ(a.error(), "Connection " + ghost + " not found") << cmd;
  }
  auto d = test::invoke(app_, "ssh_disconnect", {{"connectionId", ghost}});
  EXPECT_TRUE(d.ok);
  EXPECT_TRUE(d.value.is_null());

  SshdFixture server;
  auto id = connect(params_for(server));
  ASSERT_FALSE(id.empty());
  for (int i = 0; i < 2; ++i) {
    auto a = test::invoke(app_, "ssh_disconnect", {{"connectionId", id}});
    EXPECT_TRUE(a.ok && a.value.is_null());
  }
  EXPECT_EQ(wait_closed(id).value_or(""), "Disconnected by user");
  EXPECT_EQ(write(id, "x").error(), "Connection " + id + " not found");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(closed_reasons(id).size(), 1u);
}

// The disconnect closes the session while the writer is stuck in a write that waits for
// window space (the remote program reads nothing), so the writer never reaches the user's
// Close and the channel's close is all the loop gets: the end is still the user's.
TEST_F(ShellSessionTest, DisconnectWhileAWriteWaitsForWindowIsTheUsers) {
  SshdFixture server;
  auto id = connect(params_for(server));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(write(id, "stty raw -echo; echo ready-$((3*4)); sleep 600\n").ok);
  ASSERT_TRUE(wait_output(id, "ready-12")) << output(id);
  // Far beyond the terminal's buffer and the channel's window: nothing of it is read.
  ASSERT_TRUE(write(id, std::string(8u * 1024 * 1024, 'w')).ok);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(test::invoke(app_, "ssh_disconnect", {{"connectionId", id}}).ok);
  EXPECT_EQ(wait_closed(id).value_or(""), "Disconnected by user");
}

TEST_F(ShellSessionTest, ChainOfTwoJumpHosts) {
  SshdFixture hop1, hop2, target;
  auto p = params_for(target);
  p["jumpHosts"] = Json::array({hop_for(hop1), hop_for(hop2)});
  auto a = connect_answer(p);
  ASSERT_TRUE(a.ok) << a.error() << "\n" << hop1.log() << "\n" << hop2.log();
  auto id = a.value.at("connectionId").get<std::string>();
  EXPECT_EQ(a.value.at("viaTunnel"), false);
  ASSERT_TRUE(write(id, "echo far-$((9*9)) $SSH_CONNECTION\n").ok);
  ASSERT_TRUE(wait_output(id, "far-81")) << output(id);

  // Each hop carried the next leg in a direct-tcpip channel from 127.0.0.1 port 0.
  auto carried = [](const SshdFixture& via, const SshdFixture& to) {
    return via.log().find("originator 127.0.0.1 port 0, target 127.0.0.1 port " + std::to_string(to.port())) !=
           std::string::npos;
  };
  EXPECT_TRUE(carried(hop1, hop2)) << hop1.log();
  EXPECT_TRUE(carried(hop2, target)) << hop2.log();
  // Every server's key was learned under its own host and port.
  auto known = test::slurp(home_.known_hosts());
  for (const SshdFixture* s : {&hop1, &hop2, &target})
    EXPECT_NE(known.find("[127.0.0.1]:" + std::to_string(s->port())), std::string::npos);

  // Losing the first hop ends the target's session too.
  hop1.stop(true);
  EXPECT_EQ(wait_closed(id).value_or(""), "Connection closed");
}

TEST_F(ShellSessionTest, FailingSecondHopReleasesTheFirstAndTakesNoForwardKey) {
  SshdFixture hop1, target;
  auto p = params_for(target);
  auto bad = hop_for(target);
  bad["port"] = test::free_port();  // nobody listens there
  p["jumpHosts"] = Json::array({hop_for(hop1), bad});
  auto before = take_forward_key();
  auto a = connect_answer(p);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error().rfind("SSH error: ", 0), 0u) << a.error();
  auto after = take_forward_key();
  // Only the two calls above advanced the counter.
  EXPECT_EQ(std::stoull(after.substr(4)), std::stoull(before.substr(4)) + 1) << before << " " << after;
  // The first hop's connection ends: no connection process of it stays behind.
  EXPECT_TRUE(hop1.wait_for_no_connections(10s)) << "the first hop still serves the connection";
}

TEST_F(ShellSessionTest, KeepAliveLossEndsTheSession) {
  SshdFixture server;
  auto p = params_for(server);
  p["keepAliveSecs"] = 1;
  auto id = connect(p);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(write(id, "echo alive-$((2+2))\n").ok);
  ASSERT_TRUE(wait_output(id, "alive-4"));
  server.freeze_connections();
  auto reason = wait_closed(id, 15s);
  server.thaw_connections();
  EXPECT_EQ(reason.value_or("(none)"), "Connection closed");
}

TEST_F(ShellSessionTest, FileTransferConnectionReportsTheServersEnd) {
  SshdFixture server;
  auto p = params_for(server);
  p["shell"] = false;
  auto id = connect(p);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(write(id, "ls\n").error(), "Shell channel is closed");
  auto backlog = test::invoke(app_, "ssh_scrollback", {{"connectionId", id}});
  ASSERT_TRUE(backlog.ok);
  EXPECT_EQ(backlog.value.at("data"), "");
  EXPECT_EQ(backlog.value.at("lastSeq"), 0);
  server.stop(true);
  // The watcher looks every 10 s; the margin is for a loaded machine (at the start of the
  // whole suite this has taken over 40 s; not understood yet).
  EXPECT_EQ(wait_closed(id, 150s).value_or("(none)"), "Connection closed by the remote host");
}

// Once the record of a connection without a shell is gone and nobody else holds its
// session, the session ends and its actor goes at once (the watcher only looks, every
// 10 s), whether ssh_disconnect removed the record or the application holding it ended.
TEST_F(ShellSessionTest, FileTransferSessionGoesWithItsRecord) {
  SshdFixture server;
  struct Case {
    const char* name;
    bool end_application;
  };
  for (const Case& c : {Case{"ssh_disconnect", false}, Case{"the application ends", true}}) {
    SCOPED_TRACE(c.name);
    auto app = std::make_unique<Application>();
    app->set_handle(std::make_shared<test::RecordingShell>());
    auto p = params_for(server);
    p["shell"] = false;
    auto a = test::invoke(*app, "ssh_connect", {{"params", p}});
    ASSERT_TRUE(a.ok) << a.error();
    const auto id = a.value.at("connectionId").get<std::string>();
    std::weak_ptr<SessionActor> session;
    {
      auto conn = test::run_task(lookup_connection(app->state<SshState>(), id));
      ASSERT_TRUE(conn);
      session = (*conn)->handle;
    }
    ASSERT_FALSE(server.connection_pids().empty());
    if (c.end_application) app.reset();
    else ASSERT_TRUE(test::invoke(*app, "ssh_disconnect", {{"connectionId", id}}).ok);
    EXPECT_TRUE(test::released_within(session, 3s)) << "the session outlived its record";
    EXPECT_TRUE(server.wait_for_no_connections(3s)) << "the server still serves the connection";
  }
}

// The watcher on its own, looking every 20 ms at sessions that never connect: it speaks
// only for a session that has ended while someone else holds it, and it never keeps a
// session from going.
TEST(ConnectionWatcher, SpeaksOnlyForAnEndedSessionSomeoneHoldsAndNeverKeepsOne) {
  struct Case {
    const char* name;
    bool ended;
    bool held;
  };
  for (const Case& c : {Case{"ended, still held", true, true}, Case{"ended, let go", true, false},
                        Case{"alive, let go", false, false}, Case{"alive, held, then let go", false, true}}) {
    SCOPED_TRACE(c.name);
    auto shell = std::make_shared<test::RecordingShell>();
    auto actor = SessionActor::create();
    std::weak_ptr<SessionActor> weak = actor;
    if (c.ended) {
      actor->close();
      (void)test::run_task(actor->wait_closed());
    }
    auto ends = std::make_shared<ConnectionEndHooks>();
    std::vector<std::pair<std::string, bool>> announced;  // id, and whether "ssh://closed" came first
    ends->add([&announced, shell](const std::string& id) -> Task<> {
      announced.emplace_back(id, !shell->events_named("ssh://closed").empty());
      co_return;
    });
    auto watching = test::start_task(watch_connection_end(shell, ends, "conn-1", actor, 20ms));
    if (!c.ended && c.held) {
      // Alive and held: the watcher goes on looking, quietly, until the holder lets go.
      EXPECT_EQ(watching.wait_for(300ms), std::future_status::timeout);
      EXPECT_TRUE(shell->events_named("ssh://closed").empty());
    }
    if (!c.ended || !c.held) {
      actor.reset();
      EXPECT_TRUE(weak.expired()) << "the watcher kept the session";
    }
    ASSERT_EQ(watching.wait_for(10s), std::future_status::ready);
    auto closed = shell->events_named("ssh://closed");
    if (c.ended && c.held) {
      ASSERT_EQ(closed.size(), 1u);
      EXPECT_EQ(closed[0].payload.at("connectionId"), "conn-1");
      EXPECT_EQ(closed[0].payload.at("reason"), "Connection closed by the remote host");
      EXPECT_EQ(announced, (std::vector<std::pair<std::string, bool>>{{"conn-1", false}}));
    } else {
      EXPECT_TRUE(closed.empty());
      EXPECT_TRUE(announced.empty());
    }
  }
}

TEST_F(ShellSessionTest, RefusedTerminalFailsTheConnect) {
  SshdOptions o;
  o.config = {"PermitTTY no"};
  SshdFixture server(o);
  auto a = connect_answer(params_for(server));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "SSH error: The server refused to open a terminal (PTY request denied).");
  EXPECT_TRUE(shell_->events_named("ssh://closed").empty());
}

TEST(JumpHopParams, CredentialsOfTheHopOrOfTheTarget) {
  ConnectParams req;
  req.host = "target";
  req.port = 2200;
  req.username = "t";
  req.auth_method = "agent";
  req.password = secure_copy("target-pw");
  req.private_key_path = "/keys/target";
  req.keep_alive_secs = 30;
  req.cols = 200;
  req.rows = 50;
  struct Case {
    const char* name;
    std::optional<std::string> password, key, key_path;
    std::string method;
    bool own;
  };
  const std::vector<Case> cases = {
      {"own password", "pw", std::nullopt, std::nullopt, "password", true},
      {"own key path only", std::nullopt, std::nullopt, "/keys/hop", "key", true},
      {"own key text", std::nullopt, "-----BEGIN", std::nullopt, "key", true},
      {"password of spaces and no key", " \t\u3000", std::nullopt, std::nullopt, "agent", false},
      {"blank key path", std::nullopt, std::nullopt, "\u00a0", "agent", false},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, "agent", false},
      {"blank password but a key", "  ", std::nullopt, "/keys/hop", "key", true},
  };
  for (const auto& c : cases) {
    JumpHost hop;
    hop.host = "hop";
    hop.username = "h";
    if (c.password) hop.password = secure_copy(*c.password);
    if (c.key) hop.private_key = secure_copy(*c.key);
    hop.private_key_path = c.key_path;
    auto p = jump_hop_params(hop, req);
    EXPECT_EQ(p.auth_method, c.method) << c.name;
    EXPECT_EQ(p.host, "hop");
    EXPECT_EQ(p.port, 22);
    EXPECT_EQ(p.username, "h");
    EXPECT_EQ(p.keep_alive_secs, 30u);
    EXPECT_EQ(p.cols, 80u);
    EXPECT_EQ(p.rows, 24u);
    EXPECT_FALSE(p.shell);
    EXPECT_TRUE(p.jump_hosts.empty());
    if (c.own) {
      // The hop's four values, untrimmed, blank ones included.
      EXPECT_EQ(p.password.has_value(), c.password.has_value()) << c.name;
      if (c.password) {
        EXPECT_EQ(std::string(p.password->c_str()), *c.password) << c.name;
      }
      EXPECT_EQ(p.private_key_path, c.key_path) << c.name;
    } else {
      ASSERT_TRUE(p.password) << c.name;
      EXPECT_EQ(std::string(p.password->c_str()), "target-pw") << c.name;
      EXPECT_EQ(p.private_key_path, std::optional<std::string>("/keys/target")) << c.name;
    }
  }
}

}  // namespace
}  // namespace hv
