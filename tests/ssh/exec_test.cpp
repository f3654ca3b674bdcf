// One-off remote commands against a real sshd: output and its cap, the exit status in
// both of the orders OpenSSH sends it, standard error, the time-out, and `ssh_exec`
// through the dispatcher.
#include <gtest/gtest.h>

#include "app/application.h"
#include "ssh/actor_login.h"
#include "ssh/exec.h"
#include "support/invoke.h"
#include "support/recording_shell.h"

namespace hv {
namespace {

using test::run_task;

// One server and one logged-in session serve the whole suite, and each command runs on a channel
// of its own. A test must therefore leave the session open and usable, or the tests after it fail
// too. The statics are pointers so that nothing starts before SetUpTestSuite.
class Exec : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new test::SshdFixture();
    actor_ = new std::shared_ptr<SessionActor>(test::login_actor(*server_));
  }
  static void TearDownTestSuite() {
    (*actor_)->close();
    // The session is closed explicitly because deleting this drops just one reference, and others
    // could still hold the actor. The server goes last, once its client has finished.
    delete actor_;
    delete server_;
  }
  static std::shared_ptr<SessionActor> actor() { return *actor_; }
  // Each call gives a new record over the shared session, so a test may change fields such as
  // input or has_shell without affecting another test.
  static std::shared_ptr<SshConnection> connection() {
    auto c = std::make_shared<SshConnection>();
    c->host = "127.0.0.1";
    c->username = server_->user();
    c->forward_key = "fwd-exec-test";
    c->handle = actor();
    return c;
  }
  static test::SshdFixture* server_;
  static std::shared_ptr<SessionActor>* actor_;
};
test::SshdFixture* Exec::server_ = nullptr;
std::shared_ptr<SessionActor>* Exec::actor_ = nullptr;

// The order in which the server reports the end of a command: the reason
// collect_command_output reads on past EOF.
std::vector<ChannelEvent::Kind> end_events(const std::shared_ptr<SessionActor>& actor, const std::string& command) {
  // The actor and command are passed as coroutine parameters and not captured, so the coroutine's
  // frame holds its own copies across every suspension.
  return run_task([](std::shared_ptr<SessionActor> a, std::string cmd) -> Task<std::vector<ChannelEvent::Kind>> {
    std::vector<ChannelEvent::Kind> kinds;
    auto ch = co_await a->open_session();
    // A channel or request that fails gives back an empty list. The caller's comparison then
    // fails, so no separate error is needed.
    if (!ch) co_return kinds;
    if (!co_await (*ch)->request_exec(cmd)) co_return kinds;
    for (;;) {
      auto ev = co_await (*ch)->next();
      // Output events are left out because their number depends on how the data was split up.
      // Every other kind is kept, so an unexpected event would show up in the comparison. Closed
      // is recorded before the loop ends on it, which is why the expected lists finish with it.
      if (ev.kind != ChannelEvent::Kind::Stdout && ev.kind != ChannelEvent::Kind::Stderr) kinds.push_back(ev.kind);
      if (ev.kind == ChannelEvent::Kind::Closed) break;
    }
    co_return kinds;
  }(actor, command));
}

TEST_F(Exec, ExitStatusArrivesBeforeAndAfterEof) {
  using K = ChannelEvent::Kind;
  // sshd sends the status when it reaps the command and EOF when the output pipes have
  // drained; which comes first is a race for ordinary commands (a large output usually
  // gives EOF first, a short one the status first). These two force each order.
  struct Order {
    const char* name;
    std::string command;
    std::vector<K> events;
    std::string output;
    std::uint32_t status;
  };
  // In the first command a background subshell keeps the output pipe open for half a second after
  // the shell has exited with 5, so EOF has to wait. In the second the shell closes both its
  // outputs, which lets EOF through, and lives on for half a second before exiting with 3.
  const std::vector<Order> orders = {
      {"status first", "(sleep 0.5; printf late) & exit 5", {K::ExitStatus, K::Eof, K::Closed}, "late", 5},
      {"eof first", "printf early; exec >&- 2>&-; sleep 0.5; exit 3", {K::Eof, K::ExitStatus, K::Closed}, "early", 3},
  };
  for (const auto& o : orders) {
    SCOPED_TRACE(o.name);
    // The command runs twice: here to prove that it really gives the intended order, then through
    // collect_command_output, which must return the same output and status whichever event came
    // first.
    EXPECT_EQ(end_events(actor(), o.command), o.events);
    auto r = run_task(collect_command_output(actor(), o.command));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->output, o.output);
    EXPECT_EQ(r->exit_status, std::optional<std::uint32_t>(o.status));
  }

  struct Case {
    const char* name;
    std::string command;
    std::size_t output_size;
    std::uint32_t status;
  };
  // The order of the end events is left to chance here; only size and status count. 4,000,000
  // bytes stays 194,304 below the cap of 4,194,304. A status of 0 must be present as a value,
  // since an empty optional does not equal it.
  const std::vector<Case> cases = {
      {"short", "exit 5", 0, 5},
      {"short with output", "printf hi; exit 5", 2, 5},
      {"large", "head -c 1000000 /dev/zero; exit 3", 1'000'000, 3},
      {"just under the cap", "head -c 4000000 /dev/zero; exit 3", 4'000'000, 3},
      {"success", "true", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_task(collect_command_output(actor(), c.command));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->output.size(), c.output_size);
    EXPECT_EQ(r->exit_status, std::optional<std::uint32_t>(c.status));
  }
  // Beyond the cap the run fails whatever the status would have been.
  auto over = run_task(collect_command_output(actor(), "head -c 5000000 /dev/zero; exit 3"));
  // Going over the cap is an error, not a shortened output: 5,000,000 bytes were asked for and
  // neither the held part nor the status 3 is returned.
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "The command produced more output than can be held.");
}

TEST_F(Exec, StandardErrorIsInterleavedInArrivalOrderAndLeftOutOfExec) {
  // The sleeps keep the writes apart. Standard output and error travel through separate pipes, so
  // without the pauses their order of arrival would not be fixed.
  const std::string cmd = "printf 'out1 '; sleep 0.3; printf 'err1 ' >&2; sleep 0.3; printf 'out2'; exit 2";
  auto both = run_task(collect_command_output(actor(), cmd));
  ASSERT_TRUE(both) << both.error().display();
  EXPECT_EQ(both->output, "out1 err1 out2");
  EXPECT_EQ(both->exit_status, std::optional<std::uint32_t>(2));

  auto conn = connection();
  // exec_with_timeout returns standard output alone, and the command's exit status of 2 does not
  // turn the result into an error.
  auto out = run_task(exec_with_timeout(*conn, cmd));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, "out1 out2");

  // A command that writes only to standard error succeeds with an empty string, so a caller of
  // exec_with_timeout cannot tell it from one that printed nothing.
  auto only_err = run_task(exec_with_timeout(*conn, "echo oops >&2"));
  ASSERT_TRUE(only_err) << only_err.error().display();
  EXPECT_EQ(*only_err, "");
  auto err_collected = run_task(collect_command_output(actor(), "echo oops >&2"));
  ASSERT_TRUE(err_collected);
  EXPECT_EQ(err_collected->output, "oops\n");
}

TEST_F(Exec, OutputIsDecodedWithReplacement) {
  auto conn = connection();
  struct Case {
    const char* printf_arg;
    std::string text;
  };
  // Octal 377 is the byte FF, which UTF-8 never uses, so it becomes U+FFFD (EF BF BD). Octal 342
  // 202 starts a three-byte character that the A cuts short: the two bytes give one replacement
  // and the A survives. Octal 303 251 is a valid character and passes unchanged. The expected
  // literal is split before "A" because A is a hex digit and would otherwise join the escape.
  for (const Case& c : {Case{R"(a\377\n)", "a\xEF\xBF\xBD\n"}, Case{R"(\342\202A)", "\xEF\xBF\xBD" "A"},
                        Case{R"(caf\303\251)", "caf\xC3\xA9"}}) {
    SCOPED_TRACE(c.printf_arg);
    // The single quotes keep the remote shell away from the backslashes, so printf is what turns
    // the octal escapes into bytes.
    auto r = run_task(exec_with_timeout(*conn, std::string("printf '") + c.printf_arg + "'"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.text);
    auto both = run_task(collect_command_output(actor(), std::string("printf '") + c.printf_arg + "' >&2"));
    ASSERT_TRUE(both);
    EXPECT_EQ(both->output, c.text);
  }
}

TEST_F(Exec, OutputCapIsFourMebibytes) {
  auto conn = connection();
  // The cap is inclusive: 4 x 1024 x 1024 = 4,194,304 bytes pass, and one byte more fails.
  auto exact = run_task(exec_with_timeout(*conn, "head -c 4194304 /dev/zero"));
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(exact->size(), kExecOutputCap);
  auto over = run_task(exec_with_timeout(*conn, "head -c 4194305 /dev/zero"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "The server sent more output than this command can hold.");

  // Standard output and error count together.
  auto mixed_exact = run_task(collect_command_output(actor(), "head -c 2097152 /dev/zero; head -c 2097152 /dev/zero >&2"));
  ASSERT_TRUE(mixed_exact) << mixed_exact.error().display();
  EXPECT_EQ(mixed_exact->output.size(), kExecOutputCap);
  auto mixed_over = run_task(collect_command_output(actor(), "head -c 2097152 /dev/zero; head -c 2097153 /dev/zero >&2"));
  ASSERT_FALSE(mixed_over);
  EXPECT_EQ(mixed_over.error().display(), "The command produced more output than can be held.");

  // The session is still usable after a run was cut short.
  auto after = run_task(exec_with_timeout(*conn, "echo still here"));
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(*after, "still here\n");
}

TEST_F(Exec, TimeOutGivesUpWithoutDisturbingTheSession) {
  // The default limit is checked through its text only, so the test need not wait 30 seconds.
  EXPECT_EQ(exec_timeout_text(kExecTimeout),
            "The server accepted the command but never answered, and it was given up on after 30s. Some servers "
            "offer file transfer only and ignore anything else asked of them.");
  auto conn = connection();
  // The command far outlasts the one-second limit given here. The message is built from the limit
  // in force, so it must name 1s and not the default.
  auto r = run_task(exec_with_timeout(*conn, "sleep 30", std::chrono::seconds(1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Other);
  EXPECT_EQ(r.error().display(), exec_timeout_text(std::chrono::seconds(1)));
  // The abandoned channel was closed: sshd ends its command, and other runs go on.
  auto after = run_task(exec_with_timeout(*conn, "echo fine; exit 1"));
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(*after, "fine\n");
  EXPECT_FALSE(actor()->is_closed());
}

TEST_F(Exec, SshExecThroughTheDispatcher) {
  Application app;
  app.set_handle(std::make_shared<test::RecordingShell>());
  auto conn = connection();
  const std::string id = "0b6f1f53-93c5-4e0f-9d4b-2a3c8e6f7a10";
  // Puts the connection straight into the state under the id the command will look up. The guard
  // from write() lives only inside this coroutine, so it is gone before ssh_exec is invoked.
  run_task([](App& a, std::string id, std::shared_ptr<SshConnection> c) -> Task<int> {
    auto map = co_await a.state<SshState>().connections.write();
    (*map)[id] = std::move(c);
    co_return 0;
  }(app, id, conn));

  // Exit status 1 is still a success for ssh_exec, and the value is the bare standard output as a
  // JSON string.
  auto ok = test::invoke(app, "ssh_exec", {{"connectionId", id}, {"command", "printf x; exit 1"}});
  ASSERT_TRUE(ok.taken);
  EXPECT_TRUE(ok.ok) << ok.value.dump();
  EXPECT_EQ(ok.value, OrderedJson("x"));

  // A well-formed id that was never inserted, so the failure comes from the lookup and not from
  // the shape of the argument.
  const std::string other = "5d0c7f7e-0000-4000-8000-000000000000";
  auto missing = test::invoke(app, "ssh_exec", {{"connectionId", other}, {"command", "true"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error(), "Connection " + other + " not found");

  // The id is a known one, so the missing argument is all that can be wrong.
  auto bad = test::invoke(app, "ssh_exec", {{"connectionId", id}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error(), "invalid args `command` for command `ssh_exec`: command ssh_exec missing required key command");
}

TEST_F(Exec, NudgePromptSendsOneLineFeedToAShellOnly) {
  auto [sender, receiver] = ShellInputQueue::make();
  auto with_shell = connection();
  // The sender is shared with the second connection below, so both feed the one queue that the
  // receiver reads.
  with_shell->input = sender;
  with_shell->has_shell = true;
  nudge_prompt(*with_shell);
  auto item = run_task(receiver.recv());
  ASSERT_TRUE(item.has_value());
  auto* data = std::get_if<ShellInput::Data>(&item->value);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->bytes, std::vector<std::uint8_t>{0x0A});

  auto no_shell = connection();
  no_shell->input = sender;
  nudge_prompt(*no_shell);
  // Releasing the receiver closes the queue, which the sender then reports through is_closed(). A
  // nudge after that must return without failing.
  receiver.release();
  nudge_prompt(*with_shell);  // the loop has ended: nothing happens
  EXPECT_TRUE(with_shell->input.is_closed());
}

}  // namespace
}  // namespace hv
