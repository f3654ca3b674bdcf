// Login flows against the scripted server: the method order of the password method, the
// "none" probe, the keyboard-interactive rules and every message that depends on what the
// server answers. Each case runs with the session blocking and non-blocking.
#include <gtest/gtest.h>

#include <poll.h>

#include <future>
#include <memory>
#include <thread>

#include "fixtures/scripted_kbdint_server.h"
#include "ssh/auth.h"

namespace hv {
namespace {

using test::ScriptedPrompt;
using test::ScriptedServer;
using test::ScriptedServerOptions;

// Plays scripted server conversations against the login code and compares both the outcome and
// what the server received. cases() is the table: each entry holds a server script, the password
// to offer, the expected message and the expected traffic. ScriptedLogin runs the whole table
// twice, through authenticate_blocking and through drive(), which repeats the Authenticator's
// step. The later tests cover method names and parameters that fail before a session is touched,
// and run the authenticate coroutine on StepActor, a small actor with its own thread.
const std::string kNotThisWay = "That account cannot be logged into this way. The server                      accepts: ";
// The runs of blanks are part of the expected text. Messages are compared whole, so tidying them
// here alone makes the cases fail.
const std::string kCannotAnswer = "The server is asking for something this client cannot                          answer yet: ";
const std::string kCannotAnswerEnd = ". Only a single password prompt is                          supported.";
const std::string kKeptAsking = "The server kept asking questions and never finished the login.";

// No value leaves the password unset, while an empty string sets an empty one; the table has a
// case for each.
AuthParams password_params(std::optional<std::string> pw, std::string method = "password") {
  AuthParams p;
  p.username = "tester";
  p.auth_method = std::move(method);
  if (pw) p.password = secure_copy(*pw);
  return p;
}

// Each of the n rounds asks one question with echo off, the only kind of prompt the client
// answers.
std::vector<std::vector<ScriptedPrompt>> hidden_rounds(int n) {
  return std::vector<std::vector<ScriptedPrompt>>(static_cast<std::size_t>(n), {{"Password: ", false}});
}

// The defaults describe a successful password-method login in which nothing was sent, so a case
// sets only what differs. An empty list is still a check: it demands that the server received no
// password or no answer.
struct Case {
  const char* name = "";
  ScriptedServerOptions server;
  std::optional<std::string> password;
  std::string method = "password";
  // Expected outcome: empty for success, else the Auth message.
  std::string error;
  std::vector<std::string> passwords_sent;
  // One inner list per answered request, in order; a request without prompts leaves an empty inner
  // list.
  std::vector<std::vector<std::string>> answers_sent;
};

Case make(const char* name, std::optional<std::string> password) {
  Case k;
  k.name = name;
  k.password = std::move(password);
  return k;
}

std::vector<Case> cases() {
  std::vector<Case> c;
  {
    Case k = make("one hidden prompt", "s3cret");
    k.server.rounds = hidden_rounds(1);
    k.answers_sent = {{"s3cret"}};
    c.push_back(k);
  }
  {
    Case k = make("a request without prompts is answered with nothing", "s3cret");
    // The first request has no prompts and must still be answered for the server to go on. It does
    // not use up the password, which goes out in the second round.
    k.server.rounds = {{}, {{"Password: ", false}}};
    k.answers_sent = {{}, {"s3cret"}};
    c.push_back(k);
  }
  {
    Case k = make("an echoed prompt is refused", "s3cret");
    // `true` turns echo on. No answer is expected in the log, so the password must not be sent to
    // such a prompt.
    k.server.rounds = {{{"Token: ", true}}};
    k.error = kCannotAnswer + "Token: " + kCannotAnswerEnd;
    c.push_back(k);
  }
  {
    Case k = make("two prompts are refused", "s3cret");
    k.server.rounds = {{{"Password: ", false}, {"Code: ", false}}};
    // The prompts are joined with " / ", and "Password: " keeps its own trailing blank, hence the
    // two blanks before the slash.
    k.error = kCannotAnswer + "Password:  / Code: " + kCannotAnswerEnd;
    c.push_back(k);
  }
  {
    Case k = make("nine rounds and success", "pw");
    // Nine is the highest number of rounds that can still succeed; the next two cases mark the
    // limit from the other side.
    k.server.rounds = hidden_rounds(9);
    k.answers_sent = std::vector<std::vector<std::string>>(9, {"pw"});
    c.push_back(k);
  }
  {
    Case k = make("a success after ten answers comes too late", "pw");
    // The server is content after the tenth answer, but the client has already reached its limit,
    // so all ten answers are logged and the login still fails.
    k.server.rounds = hidden_rounds(10);
    k.error = kKeptAsking;
    k.answers_sent = std::vector<std::vector<std::string>>(10, {"pw"});
    c.push_back(k);
  }
  {
    Case k = make("an eleventh round", "pw");
    // The eleventh request is never answered: the log stops at ten, as in the case before.
    k.server.rounds = hidden_rounds(11);
    k.error = kKeptAsking;
    k.answers_sent = std::vector<std::vector<std::string>>(10, {"pw"});
    c.push_back(k);
  }
  {
    Case k = make("keyboard-interactive refused", "pw");
    k.server.rounds = hidden_rounds(1);
    k.server.kbdint_succeeds = false;
    k.error = "Server rejected the credentials. It accepts: keyboard-interactive.";
    k.answers_sent = {{"pw"}};
    c.push_back(k);
  }
  {
    Case k = make("the none request admits the account, no password is sent", "pw");
    k.server.accept_none = true;
    c.push_back(k);
  }
  {
    Case k = make("the none request admits the account without any password", std::nullopt);
    k.server.accept_none = true;
    c.push_back(k);
  }
  {
    Case k = make("publickey only, with a password", "pw");
    k.server.methods = SSH_AUTH_METHOD_PUBLICKEY;
    // The same server gives two messages: an offered password counts as rejected, while the next
    // case, without one, says that the account cannot be logged into this way.
    k.error = "Server rejected the credentials. It accepts: publickey.";
    c.push_back(k);
  }
  {
    Case k = make("publickey only, without a password", std::nullopt);
    k.server.methods = SSH_AUTH_METHOD_PUBLICKEY;
    k.error = kNotThisWay + "publickey.";
    c.push_back(k);
  }
  {
    Case k = make("no known method, with a password", "pw");
    // This method has no name in the client's list. With a password the "It accepts" part is
    // dropped altogether; without one, the next case shows the list as "none".
    k.server.methods = SSH_AUTH_METHOD_GSSAPI_MIC;
    k.error = "Server rejected the credentials";
    c.push_back(k);
  }
  {
    Case k = make("no known method, without a password", std::nullopt);
    k.server.methods = SSH_AUTH_METHOD_GSSAPI_MIC;
    k.error = kNotThisWay + "none.";
    c.push_back(k);
  }
  {
    Case k = make("an empty password counts as none", "");
    // The server does take passwords, yet none is sent: the empty one is treated as missing and
    // the user is asked for it.
    k.server.methods = SSH_AUTH_METHOD_PASSWORD;
    k.error = "password-required: This server wants a password for that account.";
    c.push_back(k);
  }
  {
    Case k = make("keyboard-interactive alone also wants a password", std::nullopt);
    // The server's methods stay at their default, which offers keyboard-interactive only.
    k.error = "password-required: This server wants a password for that account.";
    c.push_back(k);
  }
  {
    Case k = make("a password of one blank is sent", " ");
    // A blank is a real password and goes out untrimmed, unlike the empty string above.
    k.server.methods = SSH_AUTH_METHOD_PASSWORD;
    k.server.password = " ";
    k.passwords_sent = {" "};
    c.push_back(k);
  }
  {
    Case k = make("password refused, then keyboard-interactive with the same password", "pw");
    // The password method goes first; after its refusal the same password answers the prompt, so
    // it appears in both logs.
    k.server.methods = SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE;
    k.server.password = "other";
    k.server.rounds = hidden_rounds(1);
    k.passwords_sent = {"pw"};
    k.answers_sent = {{"pw"}};
    c.push_back(k);
  }
  {
    Case k = make("password refused, password only", "pw");
    k.server.methods = SSH_AUTH_METHOD_PASSWORD;
    k.server.password = "other";
    k.passwords_sent = {"pw"};
    k.error = "Server rejected the credentials. It accepts: password.";
    c.push_back(k);
  }
  return c;
}

// The actor's way of running a login: call the step again after every poll round until it
// has an outcome. Counts the rounds that had to wait.
AppResult<void> drive(ssh_session s, AuthParams params, int& waits) {
  Authenticator auth(s, std::move(params));
  for (;;) {
    // An empty optional means that the step is waiting for the server. The same Authenticator has
    // to be used for every call, since it carries the progress of the login.
    if (auto done = auth.step()) return std::move(*done);
    ++waits;
    // The 20 ms limit lets the step run again even when the socket stays quiet, for instance
    // because libssh has already read the data into its own buffer.
    pollfd pfd{ssh_get_fd(s), POLLIN, 0};
    ::poll(&pfd, 1, 20);
  }
}

// The parameter is true for a non-blocking session.
class ScriptedLogin : public ::testing::TestWithParam<bool> {};

TEST_P(ScriptedLogin, FollowsTheServersReplies) {
  const bool nonblocking = GetParam();
  int total_waits = 0;
  for (const auto& k : cases()) {
    // All cases share one test body, so the trace is what names the failing case.
    SCOPED_TRACE(k.name);
    ScriptedServer server(k.server);
    ssh_session s = test::connect_test_client(server.port(), "tester", nonblocking);
    int waits = 0;
    auto result = nonblocking ? drive(s, password_params(k.password, k.method), waits)
                              : authenticate_blocking(s, password_params(k.password, k.method));
    total_waits += waits;
    // The session is released before the checks, because a failing ASSERT leaves the function at
    // once.
    ssh_disconnect(s);
    ssh_free(s);
    if (k.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().display();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), AppError::Kind::Auth);
      EXPECT_EQ(result.error().message(), k.error);
      EXPECT_EQ(result.error().display(), "Authentication failed: " + k.error);
    }
    auto log = server.log();
    EXPECT_EQ(log.passwords, k.passwords_sent);
    EXPECT_EQ(log.kbdint_answers, k.answers_sent);
    ASSERT_FALSE(log.requests.empty());
    EXPECT_EQ(log.requests.front(), "none");  // the probe comes first when no key is given
  }
  // A fast server can answer before a step has to wait, but not every time.
  if (nonblocking) {
    EXPECT_GT(total_waits, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ScriptedLogin, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NonBlocking" : "Blocking"; });

TEST(AuthMethods, DescribedInCodeOrder) {
  EXPECT_EQ(describe_auth_methods({}), "none");
  EXPECT_EQ(describe_auth_methods({AuthMethodKind::PublicKey}), "publickey");
  // The mask has no order of its own: interactive is written first here and still comes out last.
  EXPECT_EQ(describe_auth_methods(auth_methods_from_mask(SSH_AUTH_METHOD_INTERACTIVE | SSH_AUTH_METHOD_PASSWORD |
                                                         SSH_AUTH_METHOD_PUBLICKEY)),
            "password, publickey, keyboard-interactive");
  // The mask sets six bits but five names come out; the sixth is the GSSAPI bit, which the next
  // line shows to have no name.
  EXPECT_EQ(describe_auth_methods(auth_methods_from_mask(0x3f)), "none, password, publickey, hostbased, keyboard-interactive");
  EXPECT_EQ(describe_auth_methods(auth_methods_from_mask(SSH_AUTH_METHOD_GSSAPI_MIC)), "none");
  // -1 has every bit set, so it must be recognised as an error value before the bits are tested.
  EXPECT_TRUE(auth_methods_from_mask(-1).empty());
}

TEST(AuthDispatch, MethodNamesAreExact) {
  // These fail before anything is sent, so no session is needed.
  for (const char* m : {"Password", "", "KEY", "agent "}) {
    Authenticator a(nullptr, password_params("pw", m));
    auto r = a.step();
    // Two levels are checked: the step has an outcome at once, and that outcome is an error.
    ASSERT_TRUE(r && !r->has_value()) << m;
    EXPECT_EQ(r->error().display(), std::string("Authentication failed: Unknown authentication method: ") + m);
  }
  AuthParams p = password_params(std::nullopt, "key");
  // Key text made only of white space, including the wide blank U+3000, counts as missing, and so
  // does a blank path.
  p.private_key = secure_copy(" \t\n\u3000");
  p.private_key_path = "  ";
  Authenticator a(nullptr, p);
  auto r = a.step();
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error().display(), "Authentication failed: Neither key material nor key path provided");
}

}  // namespace
}  // namespace hv

namespace hv {
namespace {

// Stands in for the session actor: owns a non-blocking session on a thread of its own and
// re-runs a posted step after every poll round, resuming the awaiting coroutine with the
// outcome.
class StepActor {
 public:
  explicit StepActor(ssh_session s) : session_(s) {}
  template <class F>
  Task<AppResult<void>> poll_until(F step) {
    auto ex = co_await asio::this_coro::executor;
    auto promise = std::make_shared<std::promise<AppResult<void>>>();
    auto future = promise->get_future();
    // The thread is detached and uses `this` and the session, so both must stay alive until the
    // step has an outcome. The promise is shared so that it outlives whichever side finishes
    // first.
    std::thread([this, step = std::move(step), promise]() mutable {
      for (;;) {
        if (auto r = step(session_)) {
          promise->set_value(std::move(*r));
          return;
        }
        pollfd pfd{ssh_get_fd(session_), POLLIN, 0};
        ::poll(&pfd, 1, 20);
      }
    }).detach();
    // The test's coroutine may block its worker; the runtime has others.
    // Named first: g++ 12 may destroy a temporary of a co_await expression twice.
    auto wait = [f = std::make_shared<decltype(future)>(std::move(future))] { return f->get(); };
    co_return co_await run_blocking(std::move(wait));
  }

 private:
  ssh_session session_;
};

TEST(AuthenticateTask, RunsThroughAnActor) {
  ScriptedServerOptions o;
  o.rounds = hidden_rounds(2);
  ScriptedServer server(o);
  ssh_session s = test::connect_test_client(server.port(), "tester", true);
  StepActor actor(s);
  std::promise<AppResult<void>> done;
  auto fut = done.get_future();
  // The coroutine refers to the test's locals, so the result has to be awaited before the session
  // is freed below.
  Runtime::global().spawn([&]() -> Task<void> {
    auto params = password_params("pw");
    done.set_value(co_await authenticate(actor, std::move(params)));
  });
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = fut.get();
  EXPECT_TRUE(r) << r.error().display();
  auto log = server.log();
  EXPECT_EQ(log.kbdint_answers, (std::vector<std::vector<std::string>>{{"pw"}, {"pw"}}));
  // Two rounds were answered but the method was requested once: the answers continue that request
  // and do not start another.
  EXPECT_EQ(log.requests, (std::vector<std::string>{"none", "keyboard-interactive"}));
  EXPECT_TRUE(log.logged_in);
  ssh_disconnect(s);
  ssh_free(s);
}

}  // namespace
}  // namespace hv
