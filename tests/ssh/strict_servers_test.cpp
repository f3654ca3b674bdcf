// One-off commands on servers stricter than the default fixture, through the dispatcher:
// Dropbear (directly and as the first hop of a jump chain) and OpenSSH's sshd allowing
// one, two or ten sessions per connection, with commands back to back and all at once,
// beside a shell and SFTP listings. Also: a command too long for one packet is refused
// before it is sent, and the connection goes on.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "app/application.h"
#include "fixtures/dropbear_fixture.h"
#include "fixtures/sshd_fixture.h"
#include "ssh/ssh_test_support.h"
#include "support/connect_params.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "support/terminal_events.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using test::SshdFixture;
using test::SshdOptions;

constexpr std::string_view kRefusedOpen =
    "SSH error: The server refused to open another channel on this connection (reason 2: open failed).";

Json dropbear_params(const test::DropbearFixture& d) {
  return Json{{"host", d.host()},         {"port", d.port()},       {"username", d.user()},
              {"authMethod", "key"},      {"privateKeyPath", d.private_key_path().string()},
              {"keepAliveSecs", 0},       {"cols", 80},             {"rows", 24}};
}

Json sshd_params(const SshdFixture& s, bool shell) {
  auto p = test::key_login_params(s);
  p["shell"] = shell;
  return p;
}

SshdOptions max_sessions(int n) {
  SshdOptions o;
  o.config = {"MaxSessions " + std::to_string(n)};
  return o;
}

class StrictServers : public ::testing::Test {
 protected:
  void SetUp() override { app_.set_handle(shell_); }
  void TearDown() override {
    for (const auto& id : opened_) test::invoke(app_, "ssh_disconnect", {{"connectionId", id}});
  }

  std::string connect(const Json& params) {
    auto a = test::invoke(app_, "ssh_connect", {{"params", params}});
    EXPECT_TRUE(a.ok) << a.error();
    if (!a.ok) return {};
    opened_.push_back(a.value.at("connectionId").get<std::string>());
    return opened_.back();
  }

  // Sends a call without waiting for its answer.
  std::future<test::Answer> start(std::string name, Json args) {
    auto promise = std::make_shared<std::promise<test::Answer>>();
    auto future = promise->get_future();
    CommandCall call;
    call.name = std::move(name);
    call.args = std::move(args);
    call.reply = [promise](bool ok, OrderedJson v) {
      test::Answer a;
      a.taken = true;
      a.ok = ok;
      a.value = std::move(v);
      promise->set_value(std::move(a));
    };
    if (!dispatch_command(app_, std::move(call))) {
      test::Answer a;
      a.value = "test: not taken";
      promise->set_value(std::move(a));
    }
    return future;
  }
  std::future<test::Answer> start_exec(const std::string& id, const std::string& command) {
    return start("ssh_exec", {{"connectionId", id}, {"command", command}});
  }
  static test::Answer wait(std::future<test::Answer>& f) {
    if (f.wait_for(120s) != std::future_status::ready) {
      test::Answer a;
      a.value = "test: no answer in time";
      return a;
    }
    return f.get();
  }

  // Runs `n` commands one after the other; returns what went wrong (empty when nothing).
  std::string back_to_back(const std::string& id, int n) {
    std::string failures;
    int failed = 0;
    for (int i = 0; i < n; ++i) {
      auto a = test::invoke(app_, "ssh_exec", {{"connectionId", id}, {"command", "echo run-" + std::to_string(i)}});
      if (a.ok && a.value == OrderedJson("run-" + std::to_string(i) + "\n")) continue;
      if (++failed <= 5) failures += "[" + std::to_string(i) + ": " + a.value.dump() + "]";
    }
    if (failed > 0) failures = std::to_string(failed) + " of " + std::to_string(n) + " failed: " + failures;
    return failures;
  }

  // Waits until the connection's terminal output holds `needle`.
  bool wait_shell_output(const std::string& id, const std::string& needle) {
    return test::wait_terminal_output(*shell_, id, needle, 30s);
  }

  bool still_usable(const std::string& id) {
    auto a = test::invoke(app_, "ssh_exec", {{"connectionId", id}, {"command", "echo usable"}});
    return a.ok && a.value == OrderedJson("usable\n");
  }

  test::TempHome home_{"strict"};  // known_hosts learned on first contact lands here
  std::shared_ptr<test::RecordingShell> shell_ = std::make_shared<test::RecordingShell>();
  Application app_;
  std::vector<std::string> opened_;
};

// Each command's answer comes at its EOF, so the next open follows at once, while Dropbear
// may still be reaping the previous command; the connection has a shell beside them.
TEST_F(StrictServers, DropbearAnswersBackToBackCommands) {
  test::DropbearFixture dropbear;
  auto id = connect(dropbear_params(dropbear));
  ASSERT_FALSE(id.empty()) << dropbear.log();
  EXPECT_EQ(back_to_back(id, 200), "") << dropbear.log().substr(0, 4000);
}

TEST_F(StrictServers, BackToBackCommandsThroughAJumpChainThatStartsAtDropbear) {
  test::DropbearFixture hop;
  SshdFixture target;
  auto p = sshd_params(target, true);
  p["jumpHosts"] = Json::array(
      {Json{{"host", hop.host()}, {"port", hop.port()}, {"username", hop.user()},
            {"privateKeyPath", hop.private_key_path().string()}}});
  auto id = connect(p);
  ASSERT_FALSE(id.empty()) << hop.log();
  EXPECT_EQ(back_to_back(id, 200), "");
}

TEST_F(StrictServers, OneSessionPerConnectionServesBackToBackCommands) {
  SshdFixture server(max_sessions(1));
  auto id = connect(sshd_params(server, false));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(back_to_back(id, 100), "") << server.log().substr(0, 4000);
}

TEST_F(StrictServers, TwoSessionsServeAShellACommandAndAListingStartedAtOnce) {
  SshdFixture server(max_sessions(2));
  auto id = connect(sshd_params(server, true));
  ASSERT_FALSE(id.empty());
  // Either open may reach the server first. From the second round on the SFTP session of
  // the round before holds the second slot, idle, and must give it up to the command.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto command = start_exec(id, "echo beside-the-shell");
    auto listing = start("sftp_list", {{"connectionId", id}, {"path", "/"}});
    auto c = wait(command);
    EXPECT_TRUE(c.ok) << c.value.dump();
    EXPECT_EQ(c.value, OrderedJson("beside-the-shell\n"));
    auto l = wait(listing);
    ASSERT_TRUE(l.ok) << l.value.dump();
    EXPECT_FALSE(l.value.empty());
  }
  // The shell is still there.
  ASSERT_TRUE(test::invoke(app_, "ssh_write", {{"connectionId", id}, {"data", "echo shell-$((6*7))\n"}}).ok);
  EXPECT_TRUE(wait_shell_output(id, "shell-42"));
}

TEST_F(StrictServers, TenCommandsAtOnceOnTwoSessionsSucceedOrAreRefusedAndNoneHangs) {
  SshdFixture server(max_sessions(2));
  auto id = connect(sshd_params(server, false));
  ASSERT_FALSE(id.empty());
  std::vector<std::future<test::Answer>> runs;
  for (int i = 0; i < 10; ++i) runs.push_back(start_exec(id, "sleep 0.2; echo at-once-" + std::to_string(i)));
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    auto a = wait(runs[i]);
    ASSERT_TRUE(a.taken) << a.value.dump();
    if (a.ok) {
      EXPECT_EQ(a.value, OrderedJson("at-once-" + std::to_string(i) + "\n"));
      ++answered;
    } else {
      EXPECT_EQ(a.error(), kRefusedOpen);
    }
  }
  EXPECT_GE(answered, 2);
  EXPECT_TRUE(still_usable(id));
}

TEST_F(StrictServers, TwoHundredCommandsAndFiftyListingsAtOnceOnTenSessions) {
  SshdFixture server(max_sessions(10));
  auto id = connect(sshd_params(server, true));
  ASSERT_FALSE(id.empty());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::future<test::Answer>> runs, listings;
    for (int i = 0; i < 200; ++i) runs.push_back(start_exec(id, "echo many-" + std::to_string(i)));
    for (int i = 0; i < 50; ++i) listings.push_back(start("sftp_list", {{"connectionId", id}, {"path", "/"}}));
    int bad = 0;
    std::string first;
    for (int i = 0; i < 200; ++i) {
      auto a = wait(runs[i]);
      if (a.ok && a.value == OrderedJson("many-" + std::to_string(i) + "\n")) continue;
      if (bad++ == 0) first = a.value.dump();
    }
    for (auto& f : listings) {
      auto a = wait(f);
      if (a.ok && a.value.is_array() && !a.value.empty()) continue;
      if (bad++ == 0) first = a.value.dump();
    }
    EXPECT_EQ(bad, 0) << "first failure: " << first;
  }
  EXPECT_TRUE(still_usable(id));
}

TEST_F(StrictServers, ACommandTooLongForOnePacketIsRefusedAndTheConnectionGoesOn) {
  SshdFixture server;
  auto id = connect(sshd_params(server, true));
  ASSERT_FALSE(id.empty());
  auto a = test::invoke(app_, "ssh_exec", {{"connectionId", id}, {"command", "echo " + std::string(270'000, 'x')}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error().rfind("The command is too long to send: it has 270005 bytes", 0), 0u) << a.error();
  // The shell and the connection are untouched.
  ASSERT_TRUE(test::invoke(app_, "ssh_write", {{"connectionId", id}, {"data", "echo after-$((5*5))\n"}}).ok);
  EXPECT_TRUE(wait_shell_output(id, "after-25"));
  EXPECT_TRUE(still_usable(id));
  // A long command that fits still runs.
  auto fits = test::invoke(app_, "ssh_exec", {{"connectionId", id}, {"command", "echo " + std::string(20'000, 'y')}});
  ASSERT_TRUE(fits.ok) << fits.error();
  EXPECT_EQ(fits.value, OrderedJson(std::string(20'000, 'y') + "\n"));
}

}  // namespace
}  // namespace hv
