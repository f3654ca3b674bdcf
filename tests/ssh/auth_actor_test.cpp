// Logins driven by the real session actor (non-blocking session, steps re-run after every
// poll round) against sshd and ssh-agent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "fixtures/agent_fixture.h"
#include "fixtures/sshd_fixture.h"
#include "ssh/auth.h"
#include "ssh/session_actor.h"
#include "ssh/transport.h"
#include "support/run_task.h"

namespace hv {
namespace {

using test::run_task;

// Logs in to one sshd fixture by password, by encrypted key and through an agent, then once with a
// wrong password. Each login opens the transport, repeats the handshake step until it has an
// outcome, and only then authenticates; an error at any stage ends it there. login() gives every
// attempt an actor of its own and closes it before handing back the result.
Task<AppResult<void>> connect_and_login(std::shared_ptr<SessionActor> actor, int port, AuthParams params) {
  auto via = co_await open_transport_on(*actor, "127.0.0.1", std::uint16_t(port));
  if (!via) co_return unexpected(std::move(via).error());
  auto handshake = [](ssh_session s) -> std::optional<AppResult<void>> {
    int rc = ssh_connect(s);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc != SSH_OK) return AppResult<void>(unexpected(AppError::ssh(ssh_get_error(s))));
    return AppResult<void>();
  };
  auto kex = co_await actor->poll_until(handshake, deadline_in(std::chrono::seconds(15)));
  if (!kex) co_return unexpected(std::move(kex).error());
  auto result = co_await authenticate(*actor, std::move(params));
  co_return result;
}

AppResult<void> login(const test::SshdFixture& server, AuthParams p) {
  auto actor = SessionActor::create(nullptr, "auth-test");
  auto r = run_task(connect_and_login(actor, server.port(), std::move(p)));
  actor->close();
  return r;
}

TEST(AuthOnActor, PasswordKeyAndAgent) {
  test::SshdFixture server;
  test::TempDir dir;
  auto key = test::generate_key(dir / "enc", "ecdsa", "pass phrase");
  auto rsa = test::generate_key(dir / "rsa", "rsa");
  // Both keys are authorized up front: the encrypted one serves the key login, the RSA one is
  // offered through the agent.
  server.set_authorized_keys({key.public_line, rsa.public_line});

  ConnectParams c;
  c.username = server.user();
  c.auth_method = "password";
  c.password = secure_copy(server.password());
  auto r = login(server, auth_params_of(c));
  EXPECT_TRUE(r) << r.error().display();

  // Clearing the parameters removes the password, so the key login cannot lean on credentials from
  // the step before.
  c = {};
  c.username = server.user();
  c.auth_method = "key";
  c.private_key_path = key.private_path.string();
  c.passphrase = secure_copy("pass phrase");
  r = login(server, auth_params_of(c));
  EXPECT_TRUE(r) << r.error().display();

  test::AgentFixture agent;
  agent.add_key(rsa.private_path);
  const char* saved = std::getenv("SSH_AUTH_SOCK");
  // The value is copied because setenv may invalidate the pointer from getenv; afterwards `saved`
  // only tells whether the variable was set.
  std::string saved_value = saved ? saved : "";
  setenv("SSH_AUTH_SOCK", agent.socket_path().c_str(), 1);
  c = {};
  c.username = server.user();
  c.auth_method = "agent";
  r = login(server, auth_params_of(c));
  EXPECT_TRUE(r) << r.error().display();
  if (saved)
    setenv("SSH_AUTH_SOCK", saved_value.c_str(), 1);
  else
    unsetenv("SSH_AUTH_SOCK");

  // The username is still the one set for the agent login; only the method and the password
  // change.
  c.auth_method = "password";
  c.password = secure_copy("wrong");
  r = login(server, auth_params_of(c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Server rejected the credentials. It accepts: password, publickey, keyboard-interactive.");
}

}  // namespace
}  // namespace hv
