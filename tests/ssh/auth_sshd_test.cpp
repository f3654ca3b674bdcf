// Logins against a real OpenSSH server and a real ssh-agent: password through PAM,
// keyboard-interactive, keys of every type and form, certificates in the agent, refused
// signatures. Built once the sshd and agent fixtures are present.
#if __has_include("fixtures/sshd_fixture.h") && __has_include("fixtures/agent_fixture.h")

#include <gtest/gtest.h>

#include <cstdlib>

#include "fixtures/agent_fixture.h"
#include "fixtures/scripted_kbdint_server.h"
#include "fixtures/sshd_fixture.h"
#include "ssh/auth.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using test::AgentFixture;
using test::SshdFixture;
using test::SshdOptions;

// Tests compare whole messages for equality, so the run of spaces inside the text is part of what
// is expected. This message covers an agent whose keys were all refused, and also one holding only
// a certificate, which is not offered.
const std::string kNoneAccepted =
    "The server accepted none of the agent's keys. Is the right key loaded,          and is it in authorized_keys on "
    "that account?";
// Expected only when the agent answers with no identity of any sort. An agent that holds a
// certificate alone gets the message above instead.
const std::string kAgentEmpty =
    "The SSH agent is running but holds no keys. Add one with              `ssh-add <keyfile>` and try again.";

// Password, key and passphrase keep their defaults here. Each test sets just the secrets it means
// to use, so a login that succeeds must have used one of those.
AuthParams params(const SshdFixture& server, std::string method) {
  AuthParams p;
  p.username = server.user();
  p.auth_method = std::move(method);
  return p;
}

// One login on a fresh connection; the session is dropped afterwards.
AppResult<void> login(const SshdFixture& server, AuthParams p, bool nonblocking = false) {
  // Every login needs its own connection, since sshd counts failed attempts and remembers partial
  // successes per connection. A second login on the same session would start from what the first
  // one left.
  ssh_session s = test::connect_test_client(server.port(), server.user(), nonblocking);
  // The caller's parameters were copied on the way in, so moving them here leaves the caller's own
  // set intact. KeysOfEveryTypeAndForm relies on that when it logs in again with the same
  // parameters and another passphrase.
  auto r = authenticate_blocking(s, std::move(p));
  ssh_disconnect(s);
  ssh_free(s);
  return r;
}

std::string describe(const AppResult<void>& r) { return r ? "success" : r.error().display(); }

// Sets SSH_AUTH_SOCK for one test and restores it afterwards.
struct AgentEnv {
  // Empty means the variable was not set at all, which is different from being set to an empty
  // string. The destructor needs the difference to choose between setting and removing it.
  std::optional<std::string> saved;
  explicit AgentEnv(const std::optional<std::string>& value) {
    // The value is copied into a string at once because the pointer from getenv may stop being
    // valid after the setenv or unsetenv that follows.
    if (const char* v = std::getenv("SSH_AUTH_SOCK")) saved = v;
    if (value)
      setenv("SSH_AUTH_SOCK", value->c_str(), 1);
    else
      unsetenv("SSH_AUTH_SOCK");
  }
  // Restoring in the destructor also covers a failed ASSERT, which returns from the test early.
  // Without it the changed variable would leak into the tests that run later in the same process.
  ~AgentEnv() {
    if (saved)
      setenv("SSH_AUTH_SOCK", saved->c_str(), 1);
    else
      unsetenv("SSH_AUTH_SOCK");
  }
};

// --- password and keyboard-interactive ---------------------------------------------------

TEST(SshdLogin, PasswordThroughPam) {
  SshdFixture server;
  for (bool nonblocking : {false, true}) {
    auto p = params(server, "password");
    p.password = secure_copy(server.password());
    auto r = login(server, p, nonblocking);
    EXPECT_TRUE(r) << describe(r) << "\n" << server.log();
  }
}

TEST(SshdLogin, WrongPasswordIsRejectedWithTheServersMethods) {
  SshdFixture server;
  auto p = params(server, "password");
  // Adding a character to the real password guarantees a wrong one, whatever the fixture's
  // password is.
  p.password = secure_copy(server.password() + "x");
  auto r = login(server, p);
  ASSERT_FALSE(r);
  // The password is refused, then keyboard-interactive is tried with it and refused too.
  EXPECT_EQ(r.error().display(),
            "Authentication failed: Server rejected the credentials. It accepts: password, publickey, keyboard-interactive.");
}

TEST(SshdLogin, NoPasswordAgainstAPasswordServer) {
  SshdFixture server;
  auto p = params(server, "password");
  // An empty password counts as none given. The expected text therefore asks for a password and
  // does not report rejected credentials as the test above does.
  p.password = secure_copy("");
  auto r = login(server, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Authentication failed: password-required: This server wants a password for that account.");
}

TEST(SshdLogin, KeyboardInteractiveWithOneHiddenPrompt) {
  SshdOptions o;
  // With the password method off and no key named in the parameters, the password can only get in
  // as the answer to a keyboard-interactive prompt.
  o.config = {"PasswordAuthentication no"};
  SshdFixture server(o);
  for (bool nonblocking : {false, true}) {
    auto p = params(server, "password");
    p.password = secure_copy(server.password());
    auto r = login(server, p, nonblocking);
    EXPECT_TRUE(r) << describe(r) << "\n" << server.log();
  }
}

TEST(SshdLogin, PasswordThenKeyboardInteractive) {
  // The password is a partial success; the server then asks keyboard-interactive, whose
  // PAM prompt gets the same password.
  SshdOptions o;
  o.config = {"AuthenticationMethods password,keyboard-interactive"};
  SshdFixture server(o);
  auto p = params(server, "password");
  p.password = secure_copy(server.password());
  auto r = login(server, p);
  EXPECT_TRUE(r) << describe(r) << "\n" << server.log();
}

TEST(SshdLogin, PasswordMethodTriesTheKeyFirst) {
  SshdFixture server;
  auto p = params(server, "password");
  p.private_key_path = server.private_key_path().string();
  // No password: only the key can log in.
  auto r = login(server, p);
  EXPECT_TRUE(r) << describe(r);
}

TEST(SshdLogin, PasswordMethodGoesOnWhenTheKeyCannotBeUsed) {
  SshdFixture server;
  test::TempDir dir;
  auto enc = test::generate_key(dir / "enc", "ed25519", "right");
  // The key is authorized on purpose: the server would take it, so what stops it is the wrong
  // passphrase. The login must then carry on to the password and not end with the key error.
  server.add_authorized_key(enc.public_line);
  auto p = params(server, "password");
  p.private_key_path = enc.private_path.string();
  p.passphrase = secure_copy("wrong");
  p.password = secure_copy(server.password());
  auto r = login(server, p);
  EXPECT_TRUE(r) << describe(r);
}

TEST(SshdLogin, KeyThenPasswordAsTwoSteps) {
  // A key accepted as a partial success does not end the password method: the probe and the
  // password follow.
  SshdOptions o;
  // The list is ordered: sshd accepts the password only once the key has passed. Skipping the key,
  // or stopping after it, would both fail here.
  o.config = {"AuthenticationMethods publickey,password"};
  SshdFixture server(o);
  auto p = params(server, "password");
  p.private_key_path = server.private_key_path().string();
  p.password = secure_copy(server.password());
  auto r = login(server, p);
  EXPECT_TRUE(r) << describe(r) << "\n" << server.log();
}

// --- keys --------------------------------------------------------------------------------

TEST(SshdLogin, KeysOfEveryTypeAndForm) {
  SshdFixture server;
  test::TempDir dir;
  // Gives each key its own file name, so ssh-keygen never meets an existing file, and also picks
  // how the key is passed. It is raised before it is tested: k0 sees n = 1 and goes in as text, k1
  // sees n = 2 and goes in as a file. The encrypted flag flips at the same pace, so plain keys are
  // the text ones and encrypted keys the file ones.
  int n = 0;
  for (std::string type : {"ed25519", "ecdsa", "rsa"}) {
    for (std::string format : {"", "PEM", "PKCS8"}) {
      for (bool encrypted : {false, true}) {
        SCOPED_TRACE(type + " " + format + (encrypted ? " encrypted" : ""));
        auto path = dir / ("k" + std::to_string(n++));
        std::string pass = encrypted ? "pass phrase" : "";
        std::vector<std::string> args = {"ssh-keygen", "-q", "-t", type, "-N", pass, "-f", path.string()};
        // An empty format leaves out -m, so ssh-keygen writes its default private key format.
        if (!format.empty()) args.insert(args.end(), {"-m", format});
        test::run_checked(args);
        server.add_authorized_key(test::read_text_file(path.string() + ".pub"));

        auto p = params(server, "key");
        if (encrypted) p.passphrase = secure_copy(pass);
        // Alternate between key text and key file.
        if (n % 2)
          p.private_key = secure_copy(test::read_text_file(path));
        else
          p.private_key_path = path.string();
        // Every third key uses a non-blocking session: n = 3, 6, 9, 12, 15 and 18 out of 18 keys.
        // These fall on odd and even n alike, so both key text and key files are covered in that
        // mode.
        auto r = login(server, p, n % 3 == 0);
        EXPECT_TRUE(r) << describe(r);

        // Only the passphrase changes; the key is still authorized. The Key error kind shows that
        // the failure is put down to the key itself and not reported as a refusal by the server.
        if (encrypted) {
          p.passphrase = secure_copy("wrong");
          auto bad = login(server, p);
          ASSERT_FALSE(bad);
          EXPECT_EQ(bad.error().kind(), AppError::Kind::Key);
        }
      }
    }
  }
}

TEST(SshdLogin, KeyNotAuthorized) {
  SshdFixture server;
  test::TempDir dir;
  auto other = test::generate_key(dir / "other");
  auto p = params(server, "key");
  p.private_key_path = other.private_path.string();
  auto r = login(server, p);
  ASSERT_FALSE(r);
  // message() is the bare text, while display() puts "Authentication failed: " in front of it, as
  // the expected strings of the password tests show.
  EXPECT_EQ(r.error().message(), "Server rejected the credentials. It accepts: password, publickey, keyboard-interactive.");
}

// --- agent -------------------------------------------------------------------------------

struct AgentSetup {
  // Must stay the first member. Members are built in declaration order, and the keys below are
  // generated inside this folder; it is also destroyed last, after them.
  test::TempDir dir;
  test::KeyPair ed, ec, rsa, ca;
  AgentSetup()
      : ed(test::generate_key(dir / "ed", "ed25519")),
        ec(test::generate_key(dir / "ec", "ecdsa")),
        rsa(test::generate_key(dir / "rsa", "rsa")),
        ca(test::generate_key(dir / "ca", "ed25519")) {}
};

TEST(SshdAgentLogin, OffersKeysOneAfterAnother) {
  AgentSetup k;
  SshdOptions o;
  o.authorized_keys = {k.rsa.public_line};
  SshdFixture server(o);
  server.set_authorized_keys({k.rsa.public_line});  // the third key only
  AgentFixture agent;
  // The accepted key goes in last, so the login has to get past two refused keys on the same
  // connection before it reaches the right one.
  agent.add_key(k.ed.private_path);
  agent.add_key(k.ec.private_path);
  agent.add_key(k.rsa.private_path);
  // The login gets no socket path in its parameters and finds the agent through this variable.
  // Being declared after the agent, it is restored before the agent is destroyed.
  AgentEnv env(agent.socket_path().string());
  for (bool nonblocking : {false, true}) {
    auto r = login(server, params(server, "agent"), nonblocking);
    // An RSA key succeeds only with a SHA-2 signature: OpenSSH no longer takes ssh-rsa.
    EXPECT_TRUE(r) << describe(r) << "\n" << server.log();
  }
}

TEST(SshdAgentLogin, NoKeyAccepted) {
  AgentSetup k;
  SshdFixture server;
  // Emptying the list makes the server refuse both keys below. Because the agent does hold keys,
  // the error must not be the empty-agent one.
  server.set_authorized_keys({});
  AgentFixture agent;
  agent.add_key(k.ed.private_path);
  agent.add_key(k.ec.private_path);
  AgentEnv env(agent.socket_path().string());
  auto r = login(server, params(server, "agent"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Authentication failed: " + kNoneAccepted);
}

TEST(SshdAgentLogin, EmptyAgent) {
  SshdFixture server;
  AgentFixture agent;
  AgentEnv env(agent.socket_path().string());
  auto r = login(server, params(server, "agent"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Authentication failed: " + kAgentEmpty);
}

TEST(SshdAgentLogin, CertificatesAreNotOffered) {
  AgentSetup k;
  SshdOptions o;
  // With the CA trusted, this server would let the certificate in, as
  // HoldsACertificateWithoutItsPlainKey shows with OpenSSH's client. A refused login here
  // therefore means that the certificate was not offered.
  o.trusted_user_ca_keys = {k.ca.public_line};
  SshdFixture server(o);
  server.set_authorized_keys({});
  // Has to run before the keys are added: the agent calls below are given only the private key's
  // path, and the certificate is picked up from there.
  test::sign_certificate(k.ca, k.ed);
  AgentFixture agent;
  AgentEnv env(agent.socket_path().string());

  // Only the certificate: nothing is offered, and that is not the empty-agent message.
  agent.add_certificate_only(k.ed.private_path);
  auto r = login(server, params(server, "agent"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNoneAccepted);

  // The certificate and its plain key (ssh-add adds both): the plain key alone is offered,
  // which this server (trusting only the CA) refuses.
  agent.remove_all();
  agent.add_key(k.ed.private_path);
  r = login(server, params(server, "agent"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNoneAccepted);

  // Once the plain key is authorized it logs in.
  server.set_authorized_keys({k.ed.public_line});
  r = login(server, params(server, "agent"));
  EXPECT_TRUE(r) << describe(r);
}

TEST(SshdAgentLogin, RefusedSignatureEndsTheLogin) {
  AgentSetup k;
  SshdFixture server;
  // Both keys are authorized, so going on to the second after the refused signature would log in
  // and fail the test.
  server.set_authorized_keys({k.ed.public_line, k.ec.public_line});
  AgentFixture agent(/*confirm_answer=*/false);
  // Only a key added with this option makes the agent ask before signing, and the fixture above is
  // set to answer no.
  test::AgentKeyOptions confirm;
  confirm.confirm = true;
  agent.add_key(k.ed.private_path, confirm);
  agent.add_key(k.ec.private_path);  // would log in, but is never tried
  AgentEnv env(agent.socket_path().string());
  auto r = login(server, params(server, "agent"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Authentication failed: The agent refused to sign: the agent declined the signature request")
      << agent.log();
}

TEST(SshdAgentLogin, NoAgentReachable) {
  SshdFixture server;
  {
    // Each block ends its own override before the next begins. Here the variable is missing
    // altogether, which must be told apart from a path that leads nowhere.
    AgentEnv env(std::nullopt);
    auto r = login(server, params(server, "agent"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Authentication failed: Cannot read the agent's keys: no SSH agent is running (SSH_AUTH_SOCK is not set)");
  }
  {
    // The folder does not exist either, so connecting fails with ENOENT, which is error 2 on
    // Linux. The message must carry both the path and that system error.
    AgentEnv env(std::string("/nonexistent/agent.sock"));
    auto r = login(server, params(server, "agent"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Authentication failed: Cannot read the agent's keys: no SSH agent is reachable at /nonexistent/agent.sock: "
              "No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace hv

#endif
