// The test peers themselves, checked with OpenSSH's own client: if these fail, every test
// that talks to sshd or ssh-agent would fail for a reason that is not ours.
#include <gtest/gtest.h>

#include <thread>

#include "fixtures/agent_fixture.h"
#include "fixtures/sshd_fixture.h"

namespace hv::test {
namespace {

TEST(SshdFixture, EveryLoginMethodRunsACommand) {
  SshdFixture sshd;
  struct Case {
    const char* name;
    SshAuth auth;
  };
  for (const Case& c : {Case{"key", SshAuth::Key}, Case{"password", SshAuth::Password},
                        Case{"keyboard-interactive", SshAuth::KeyboardInteractive}}) {
    SCOPED_TRACE(c.name);
    SshClientOptions o;
    o.auth = c.auth;
    // Printing the account name from the remote side shows that the command really ran, and under
    // the expected user, for each way of logging in.
    auto r = run_ssh(sshd, "echo hello from $(id -un)", o);
    EXPECT_EQ(r.exit_code, 0) << r.describe() << "\n" << sshd.log();
    EXPECT_EQ(r.out, "hello from " + sshd.user() + "\n");
  }
}

TEST(SshdFixture, ScratchFolderBelongsToTheAccount) {
  std::filesystem::path dir;
  {
    SshdFixture sshd;
    // Copied out of the block so that the path can still be checked once the fixture is destroyed,
    // when the folder must be gone.
    dir = sshd.scratch_dir();
    // stat prints the owner of a file the login has just created. The steps are chained with &&,
    // so a folder that cannot be entered or written gives shorter output and fails the comparison.
    auto r = run_ssh(sshd, "cd '" + dir.string() + "' && echo data > f && stat -c %U f && cat f");
    EXPECT_EQ(r.out, sshd.user() + "\ndata\n") << r.describe();
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(SshdFixture, WrongSecretsAreRefused) {
  SshdFixture sshd;
  SshClientOptions pw;
  pw.auth = SshAuth::Password;
  pw.password = sshd.password() + "x";
  auto r = run_ssh(sshd, "true", pw);
  // ssh exits with 255 for its own failures and otherwise passes on the command's status. Since
  // "true" gives 0, 255 here can only mean that the login did not happen.
  EXPECT_EQ(r.exit_code, 255) << r.describe();
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;

  TempDir tmp;
  auto stranger = generate_key(tmp / "stranger");
  SshClientOptions key;
  key.identity = stranger.private_path;
  r = run_ssh(sshd, "true", key);
  EXPECT_EQ(r.exit_code, 255) << r.describe();

  // Once authorized, the same key logs in without a restart.
  sshd.add_authorized_key(stranger.public_line);
  r = run_ssh(sshd, "echo in", key);
  EXPECT_EQ(r.out, "in\n") << r.describe();
}

TEST(SshdFixture, HostKeyCheckUsesTheFixtureKeys) {
  SshdFixture sshd;
  ASSERT_EQ(sshd.known_hosts_lines().size(), 3u);
  for (const auto& type : {"ed25519", "ecdsa", "rsa"}) {
    SCOPED_TRACE(type);
    // Forcing one algorithm per round makes the client check each of the three host keys in turn.
    // For RSA the name is that of the signature scheme, not of the key type, so it differs from
    // the type written in the key itself.
    std::string alg = type == std::string("ed25519") ? "ssh-ed25519"
                      : type == std::string("ecdsa") ? "ecdsa-sha2-nistp256"
                                                     : "rsa-sha2-512";
    SshClientOptions o;
    o.options = {"HostKeyAlgorithms=" + alg};
    auto r = run_ssh(sshd, "echo ok", o);
    EXPECT_EQ(r.out, "ok\n") << r.describe();
  }
  // A server with other host keys fails the same check.
  SshdFixture other;
  TempDir tmp;
  auto known = tmp / "known_hosts";
  // Ties the other server's address to this server's key. known_hosts writes a host on a port
  // other than 22 as [host]:port, and the entry would not match without the brackets.
  std::string line = "[127.0.0.1]:" + std::to_string(other.port()) + " " + sshd.host_public_key("ed25519") + "\n";
  write_text_file(known, line);
  SshClientOptions o;
  // The entry covers an ed25519 key only. Holding the client to that type makes it compare two
  // keys of one kind and report a changed key, not an unknown one.
  o.options = {"HostKeyAlgorithms=ssh-ed25519"};
  o.known_hosts = known;
  auto r = run_ssh(other, "true", o);
  EXPECT_EQ(r.exit_code, 255) << r.describe();
  EXPECT_NE(r.err.find("HOST IDENTIFICATION HAS CHANGED"), std::string::npos) << r.err;
}

TEST(SshdFixture, CertificatesSignedByTrustedCaLogIn) {
  TempDir tmp;
  auto ca = generate_key(tmp / "ca");
  auto user_key = generate_key(tmp / "user");
  SshdOptions opts;
  // The CA has to exist before the server, whose options take its public line, while the
  // certificate has to wait for the server because it names the server's user.
  opts.trusted_user_ca_keys = {ca.public_line};
  SshdFixture sshd(opts);
  CertificateOptions co;
  // sshd accepts a certificate from a trusted CA only if one of its principals matches the account
  // being logged in to.
  co.principals = {sshd.user()};
  auto cert = sign_certificate(ca, user_key, co);
  SshClientOptions o;
  o.identity = user_key.private_path;
  // The plain key was never added to the server's authorized keys, so it is the certificate that
  // gets this login through.
  o.options = {"CertificateFile=" + cert.string()};
  auto r = run_ssh(sshd, "echo cert", o);
  EXPECT_EQ(r.out, "cert\n") << r.describe() << "\n" << sshd.log();
}

TEST(SshdFixture, ExtraConfigReplacesTheDefault) {
  SshdOptions opts;
  opts.config = {"AuthenticationMethods publickey,password"};
  SshdFixture sshd(opts);
  // The key alone is no longer enough.
  auto r = run_ssh(sshd, "true");
  EXPECT_EQ(r.exit_code, 255) << r.describe();
  // The log entry shows that the key was accepted as a first step. Without this check, a key
  // refused outright would give the same 255.
  EXPECT_NE(sshd.log().find("Partial publickey"), std::string::npos) << sshd.log();
}

TEST(SshdFixture, ServersRunSideBySideAndRestartOnTheirPort) {
  SshdFixture a, b, c;
  EXPECT_NE(a.port(), b.port());
  EXPECT_NE(b.port(), c.port());
  for (SshdFixture* s : {&a, &b, &c}) {
    auto r = run_ssh(*s, "echo up");
    EXPECT_EQ(r.out, "up\n") << r.describe();
  }
  // c reached through a: the hop is a second OpenSSH client run by ProxyCommand.
  TempDir tmp;
  auto known_a = tmp / "known_a";
  a.write_known_hosts(known_a);
  // The client uses a's key for both hops, so c has to accept it as well.
  c.add_authorized_key(a.public_key());
  SshClientOptions o;
  o.identity = a.private_key_path();
  // The inner ssh inherits none of the outer client's -o options, so its key, host check and port
  // are spelled out. -F /dev/null keeps the user's own configuration out, BatchMode makes it fail
  // where it would ask, and -W joins its input and output to c, whose address replaces %h:%p.
  o.options = {"ProxyCommand=ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
               known_a.string() + " -o IdentitiesOnly=yes -i " + a.private_key_path().string() + " -p " +
               std::to_string(a.port()) + " -l " + a.user() + " -W %h:%p 127.0.0.1"};
  auto jumped = run_ssh(c, "echo through", o);
  EXPECT_EQ(jumped.out, "through\n") << jumped.describe() << "\n" << a.log();
  // c also listens on this machine and could be reached directly, so the output alone proves
  // nothing about the route. The forwarding channel in a's log does.
  EXPECT_NE(a.log().find("direct-tcpip"), std::string::npos);

  int port = b.port();
  b.restart();
  EXPECT_EQ(b.port(), port);
  auto r = run_ssh(b, "echo again");
  EXPECT_EQ(r.out, "again\n") << r.describe();
}

TEST(SshdFixture, FrozenSessionGoesSilent) {
  SshdFixture sshd;
  // Written by the thread and read only after join(), so it needs no lock.
  ProcessResult client;
  SshClientOptions o;
  // The client gives up after two unanswered keep-alives.
  o.options = {"ServerAliveInterval=1", "ServerAliveCountMax=2"};
  std::thread t([&] { client = run_ssh(sshd, "sleep 60", o); });
  // The session must be up before it is frozen; freezing during the login would test a different
  // failure.
  bool up = sshd.wait_for_sessions(1);
  // Read while the session is known to be alive. The checks on these values wait until after
  // join(): a failed ASSERT before it would return with the thread still joinable, and destroying
  // such a thread ends the whole program.
  auto sessions = sshd.session_pids();
  std::string title = sessions.empty() ? "" : process_cmdline(sessions[0]);
  if (up) sshd.freeze_connections();
  else sshd.stop();  // lets the client end so the thread can be joined
  t.join();
  // Must come after join(). Thawing earlier would let sshd answer the keep-alives again, and the
  // client would stay for the full 60 seconds.
  sshd.thaw_connections();
  ASSERT_TRUE(up) << sshd.log();
  ASSERT_EQ(sessions.size(), 1u);
  // sshd names a session's process after its user, with "notty" when no terminal was asked for.
  // rfind with position 0 makes this a test of the prefix only.
  EXPECT_EQ(title.rfind("sshd: " + sshd.user() + "@notty", 0), 0u) << title;
  // 255: the client gave up on the silent server (the command itself would have run 60 s).
  EXPECT_EQ(client.exit_code, 255) << client.describe();
}

TEST(AgentFixture, ListsTheKeysItWasGiven) {
  TempDir tmp;
  auto plain = generate_key(tmp / "plain", "ed25519", "", "plain-key");
  auto confirm = generate_key(tmp / "confirm", "ecdsa", "", "confirm-key");
  auto locked = generate_key(tmp / "locked", "ed25519", "secret words", "locked-key");
  AgentFixture agent;
  agent.add_key(plain.private_path);
  AgentKeyOptions c;
  c.confirm = true;
  agent.add_key(confirm.private_path, c);
  AgentKeyOptions p;
  // ssh-add has to decrypt a protected key before it can hand it to the agent, so finding the key
  // in the list shows that the passphrase arrived.
  p.passphrase = "secret words";
  agent.add_key(locked.private_path, p);
  auto listed = agent.list();
  ASSERT_TRUE(listed.ok()) << listed.describe();
  EXPECT_NE(listed.out.find("plain-key"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("confirm-key"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("locked-key"), std::string::npos) << listed.out;
  EXPECT_EQ(agent.public_keys().size(), 3u);
}

TEST(AgentFixture, ServesLoginsAndAsksForConfirmKeys) {
  SshdFixture sshd;
  struct Case {
    const char* name;
    bool confirm;
    bool answer;
    bool logs_in;
  };
  // The plain key is paired with an answer of no and still logs in, which shows that the answer
  // matters only for keys added with confirm.
  for (const Case& c : {Case{"plain key", false, false, true}, Case{"confirm refused", true, false, false},
                        Case{"confirm granted", true, true, true}}) {
    SCOPED_TRACE(c.name);
    // The answer is fixed when the agent is built, so each case needs an agent of its own.
    AgentFixture agent(c.answer);
    AgentKeyOptions ko;
    ko.confirm = c.confirm;
    agent.add_key(sshd.private_key_path(), ko);
    SshClientOptions o;
    o.auth = SshAuth::Agent;
    o.agent_socket = agent.socket_path();
    auto r = run_ssh(sshd, "echo via agent", o);
    if (c.logs_in) {
      EXPECT_EQ(r.out, "via agent\n") << r.describe();
    } else {
      EXPECT_EQ(r.exit_code, 255) << r.describe();
      EXPECT_NE(r.err.find("agent refused operation"), std::string::npos) << r.err;
    }
  }
}

TEST(AgentFixture, HoldsACertificateWithoutItsPlainKey) {
  TempDir tmp;
  auto ca = generate_key(tmp / "ca");
  auto user_key = generate_key(tmp / "user", "ed25519", "", "cert-only");
  auto cert = sign_certificate(ca, user_key);
  AgentFixture agent;
  agent.add_certificate_only(user_key.private_path);
  auto keys = agent.public_keys();
  ASSERT_EQ(keys.size(), 1u);
  // A certificate carries its own type name, different from that of the plain ed25519 key.
  // Together with the count of one, this proves that the plain key was not added beside it.
  EXPECT_EQ(keys[0].rfind("ssh-ed25519-cert-v01@openssh.com ", 0), 0u) << keys[0];

  SshdOptions opts;
  opts.trusted_user_ca_keys = {ca.public_line};
  // This server is given the CA but not the user's plain key, so the login depends on the
  // certificate and on the agent signing for it.
  SshdFixture sshd(opts);
  SshClientOptions o;
  o.auth = SshAuth::Agent;
  o.agent_socket = agent.socket_path();
  auto r = run_ssh(sshd, "echo cert via agent", o);
  EXPECT_EQ(r.out, "cert via agent\n") << r.describe() << sshd.log();
}

}  // namespace
}  // namespace hv::test
