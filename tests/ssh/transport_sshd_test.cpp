// The transport and the host-key check against a real sshd: key exchange over our own
// connected socket (direct) or a stream pipe through the netstack double (tunnel), then the
// check, with the conflict flow across server restarts with other host keys.
#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/tcp.h>

#include "fixtures/sshd_fixture.h"
#include "app/application.h"
#include "lib/resolver.h"
#include "netstack_double.h"
#include "ssh/host_key_check.h"
#include "ssh/session_actor.h"
#include "ssh/transport.h"
#include "ssh_test_support.h"
#include "support/invoke.h"
#include "support/recording_shell.h"

namespace hv {
namespace {

namespace kh = known_hosts;
namespace fs = std::filesystem;

// Runs the key exchange on the transport (blocking libssh is fine in a test) and then the
// host-key check, as the connect step does on the session's actor.
AppResult<kh::HostKey> exchange_and_check(const Transport& t, const std::string& host, std::uint16_t port,
                                          const fs::path& known_hosts) {
  // The session is plain libssh memory with no owner object, so each way out of this function
  // frees it by hand exactly once. A new early return needs its own ssh_free.
  ssh_session s = ssh_new();
  bool no = false;
  long timeout = 15;
  // Keeps libssh from reading the machine's own ssh configuration files, which could change the
  // algorithms or the target and make the result depend on where the test runs.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  // libssh reads this option through a pointer to long, in seconds, so the type of the variable
  // matters.
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  auto attached = attach_transport(s, t, host, port, known_hosts);
  if (!attached) {
    ssh_free(s);
    return unexpected(attached.error());
  }
  // The error text lives inside the session, so it is copied into an AppError before the session
  // is freed.
  if (ssh_connect(s) != SSH_OK) {
    auto e = AppError::ssh(ssh_get_error(s));
    ssh_free(s);
    return unexpected(e);
  }
  // The key is read while the session is still connected. Its result is looked at only after the
  // disconnect and the free, so a failed read leaks nothing.
  auto key = read_server_key(s);
  ssh_disconnect(s);
  ssh_free(s);
  if (!key) return key;
  // The check works on the key alone, with the session already gone. When it refuses, the caller
  // gets that error instead of the key, which is how the tests below tell a conflict from a known
  // host.
  HV_TRY_VOID(check_server_key(host, port, *key, kh::KnownHostsFile(known_hosts)));
  return key;
}

// Fixture that keeps one port across restarts of sshd, so a server with another host key appears
// as the same host with a changed identity. The known_hosts file, the conflict registry and the
// command dispatcher all take part, as they do when a user is asked to trust a key.
class TransportSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is a single instance for the whole process, so a conflict left by an earlier
    // test would otherwise still be found here.
    HostKeyConflictRegistry::instance().clear();
    app_.set_handle(std::make_shared<test::RecordingShell>(home_.dir() / "data", home_.dir()));
    keys_dir_ = home_.dir() / "hostkeys";
    fs::create_directories(keys_dir_);
  }
  // The replacement resolver is global too. Taking it out here covers tests that stop early at an
  // ASSERT.
  void TearDown() override { set_resolver_for_tests({}); }

  // Starts (or restarts on the same port) an sshd that offers only this host key.
  void serve_with(const test::GeneratedKey& key) {
    // The old server has to be gone before the new one starts, because both use the same port.
    sshd_.reset();
    test::SshdOptions o;
    o.config = {"HostKey " + key.private_path.string()};
    // Zero on the first call, when the fixture picks a port. Later calls pass the port it picked,
    // since known_hosts entries are stored by host and port and another port would look like a
    // first contact.
    o.port = port_;
    sshd_ = std::make_unique<test::SshdFixture>(o);
    port_ = sshd_->port();
  }
  Transport direct() {
    auto t = test::run_task(open_transport("127.0.0.1", std::uint16_t(port_)));
    EXPECT_TRUE(t) << (t ? "" : t.error().display());
    EXPECT_FALSE(t->via_tunnel);
    return std::move(*t);
  }
  AppResult<kh::HostKey> connect() { return exchange_and_check(direct(), "127.0.0.1", std::uint16_t(port_), home_.known_hosts()); }
  // Cross-check with the OpenSSH client: it reads the same known_hosts file, and running "true"
  // gives exit code 0 only if it accepted the server.
  bool openssh_accepts_file() {
    test::SshClientOptions o;
    o.known_hosts = home_.known_hosts();
    auto r = test::run_ssh(*sshd_, "true", o);
    return r.exit_code == 0;
  }

  // Declared before the server, so it is destroyed after it: the host key files stay in place as
  // long as sshd runs.
  test::TempHome home_{"tsshd"};
  Application app_;
  fs::path keys_dir_;
  int port_ = 0;
  std::unique_ptr<test::SshdFixture> sshd_;
};

// A first contact stores the key without asking. The file is then compared byte for byte and also
// read by ssh-keygen and ssh, so the format is proved by OpenSSH's tools and not just by our own
// reader.
TEST_F(TransportSshd, FirstContactLearnsAndTheKeyIsKnownAfterwards) {
  auto hk = test::make_key(keys_dir_, "ed1", "ed25519");
  serve_with(hk);
  auto key = connect();
  ASSERT_TRUE(key) << key.error().display();
  EXPECT_EQ(*key, hk.key);
  // A port other than 22 is written in known_hosts as [host]:port.
  std::string ht = "[127.0.0.1]:" + std::to_string(port_);
  // The entry is written with a newline in front as well as behind, so a file that was empty
  // starts with a blank line.
  EXPECT_EQ(test::slurp(home_.known_hosts()), "\n" + ht + " " + kh::openssh_public_key(hk.key) + "\n");
  auto lf = test::run("ssh-keygen -l -E sha256 -f " + test::shell_quote(hk.private_path.string() + ".pub"));
  EXPECT_NE(lf.out.find(kh::fingerprint_sha256(key->blob)), std::string::npos);
  // The second connect finds the stored key and has to pass without a conflict.
  EXPECT_TRUE(connect());
  EXPECT_EQ(test::run("ssh-keygen -F '" + ht + "' -f " + test::shell_quote(home_.known_hosts().string())).status, 0);
  EXPECT_TRUE(openssh_accepts_file());
}

// Walks the whole conflict flow: learn a key, refuse another of the same algorithm, query the
// conflict, trust the offered key, connect again. The order matters, since the query and the trust
// command work on what the refused connect recorded.
TEST_F(TransportSshd, ChangedKeyOfTheSameAlgorithmIsAConflictUntilTrusted) {
  auto first = test::make_key(keys_dir_, "ed1", "ed25519");
  auto second = test::make_key(keys_dir_, "ed2", "ed25519");
  serve_with(first);
  ASSERT_TRUE(connect());
  serve_with(second);
  auto r = connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "host-key-changed[127.0.0.1|" + std::to_string(port_) + "]: The host key offered by 127.0.0.1:" +
                std::to_string(port_) +
                " is not the one stored for it. This is what a machine-in-the-middle attack looks like, and also "
                "what a reinstalled or replaced server looks like.");
  // The refused connect must leave the file alone. Had it stored the new key, OpenSSH would accept
  // the server here.
  EXPECT_FALSE(openssh_accepts_file());

  auto c = test::invoke(app_, "ssh_host_key_conflict", {{"host", "127.0.0.1"}, {"port", unsigned(port_)}});
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.value["kind"], "changed");
  EXPECT_EQ(c.value["storedFingerprint"], kh::describe_stored_key(first.key));
  EXPECT_EQ(c.value["offeredFingerprint"], kh::fingerprint_sha256(second.key.blob));
  // Trust is given to a fingerprint, taken here from the conflict's own answer, and not just to a
  // host and port.
  auto t = test::invoke(app_, "ssh_trust_host_key",
                        {{"host", "127.0.0.1"}, {"port", unsigned(port_)}, {"fingerprint", c.value["offeredFingerprint"]}});
  ASSERT_TRUE(t.ok) << t.value.dump();
  auto again = connect();
  EXPECT_TRUE(again) << again.error().display();
  EXPECT_TRUE(openssh_accepts_file());
}

// A host known by an Ed25519 key that now offers only ECDSA is refused just like a changed key,
// but the conflict's kind tells the two apart.
TEST_F(TransportSshd, KeyOfAnotherAlgorithmIsANewAlgorithmConflict) {
  auto ed = test::make_key(keys_dir_, "ed1", "ed25519");
  auto ec = test::make_key(keys_dir_, "ec1", "ecdsa");
  serve_with(ed);
  ASSERT_TRUE(connect());
  serve_with(ec);
  auto r = connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::HostKeyChanged);
  auto c = test::invoke(app_, "ssh_host_key_conflict", {{"host", "127.0.0.1"}, {"port", unsigned(port_)}});
  EXPECT_EQ(c.value["kind"], "new-algorithm");
  EXPECT_EQ(c.value["algorithm"], "ecdsa-sha2-nistp256");
  EXPECT_EQ(c.value["storedFingerprint"], kh::describe_stored_key(ed.key));
  auto t = test::invoke(app_, "ssh_trust_host_key",
                        {{"host", "127.0.0.1"}, {"port", unsigned(port_)}, {"fingerprint", c.value["offeredFingerprint"]}});
  ASSERT_TRUE(t.ok) << t.value.dump();
  EXPECT_TRUE(connect());
  EXPECT_TRUE(openssh_accepts_file());
  // Going back to the first key shows that trusting the ECDSA key added a line and did not replace
  // the Ed25519 one.
  serve_with(ed);  // both algorithms are stored now
  EXPECT_TRUE(connect());
}

// What the connect step does on the actor: transport, handshake, then the check.
Task<AppResult<bool>> actor_connect(std::shared_ptr<SessionActor> actor, std::string host, std::uint16_t port) {
  auto via = co_await open_transport_on(*actor, host, port);
  if (!via) co_return unexpected(std::move(via).error());
  // The handshake is non-blocking here. An empty optional means "not finished, call again", which
  // is what SSH_AGAIN turns into; a filled one ends the polling, with success or with the error
  // text. The deadline bounds the whole wait to 15 seconds.
  auto kex = co_await actor->poll_until(
      [](ssh_session s) -> std::optional<AppResult<void>> {
        int rc = ssh_connect(s);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) return AppResult<void>(unexpected(AppError::ssh(ssh_get_error(s))));
        return AppResult<void>();
      },
      deadline_in(std::chrono::seconds(15)));
  if (!kex) co_return unexpected(std::move(kex).error());
  auto checked = co_await check_host_key_on(*actor, host, port);
  if (!checked) co_return unexpected(std::move(checked).error());
  // The value says whether the connection went through the tunnel; it is not a success flag. A
  // direct connection therefore yields false, as the next test expects.
  co_return *via;
}

// The same learn, know and refuse sequence as above, but with the steps run on a session actor.
TEST_F(TransportSshd, OnTheSessionActor) {
  auto first = test::make_key(keys_dir_, "ed1", "ed25519");
  auto second = test::make_key(keys_dir_, "ed2", "ed25519");
  serve_with(first);
  for (int round = 0; round < 2; ++round) {  // learns, then knows
    auto actor = SessionActor::create(nullptr, "hostkey-test");
    auto via = test::run_task(actor_connect(actor, "127.0.0.1", std::uint16_t(port_)));
    ASSERT_TRUE(via) << via.error().display();
    EXPECT_FALSE(*via);
    actor->close();
  }
  // Two lines are the leading blank one and a single entry, so the second round added nothing.
  EXPECT_EQ(kh::split_lines(test::slurp(home_.known_hosts())).size(), 2u);
  serve_with(second);
  auto actor = SessionActor::create(nullptr, "hostkey-test");
  auto refused = test::run_task(actor_connect(actor, "127.0.0.1", std::uint16_t(port_)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::HostKeyChanged);
  actor->close();
  // The refusal on the actor also has to leave its conflict in the registry, where the
  // dispatcher's commands look for it.
  EXPECT_TRUE(HostKeyConflictRegistry::instance().get("127.0.0.1", std::uint16_t(port_)));
}

// Pins the exact texts of three failures: a port nobody listens on, a name that does not resolve,
// and a lookup that succeeds with no address at all.
TEST_F(TransportSshd, DirectFailureTexts) {
  auto refused = test::run_task(connect_direct("127.0.0.1", test::free_port()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "SSH error: Connection refused (os error 111)");

  set_resolver_for_tests([](const std::string&, std::uint16_t) { return ResolveOutcome{EAI_NONAME, 0, {}}; });
  auto unknown = test::run_task(open_transport("no-such-host.test", 22));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "SSH error: failed to lookup address information: Name or service not known");

  // A default outcome carries no error code and an empty list, so only the missing address can
  // cause the failure.
  set_resolver_for_tests([](const std::string&, std::uint16_t) { return ResolveOutcome{}; });
  auto empty = test::run_task(open_transport("no-address.test", 22));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "SSH error: could not resolve to any address");
}

TEST_F(TransportSshd, EveryAddressIsTriedInOrder) {
  auto hk = test::make_key(keys_dir_, "ed1", "ed25519");
  serve_with(hk);
  std::uint16_t dead = test::free_port();
  std::uint16_t live = std::uint16_t(port_);
  // Answers each lookup with two loopback addresses that differ only in port: the first has no
  // listener, the second is the test's sshd. The open can succeed only by moving on after the
  // first refusal.
  set_resolver_for_tests([dead, live](const std::string&, std::uint16_t) {
    ResolveOutcome out;
    for (std::uint16_t p : {dead, live}) {
      ResolvedAddress a;
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(p);
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      std::memcpy(&a.addr, &sin, sizeof sin);
      a.len = sizeof sin;
      out.addrs.push_back(a);
    }
    return out;
  });
  auto t = test::run_task(open_transport("two-addresses.test", live));
  ASSERT_TRUE(t) << t.error().display();
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  // The socket that won must have Nagle's delay switched off, so small packets such as keystrokes
  // go out at once.
  ASSERT_EQ(::getsockopt(t->fd.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
  EXPECT_TRUE(exchange_and_check(*t, "two-addresses.test", live, home_.known_hosts()));
}

// An address inside the tunnel's networks must go through the tunnel, one outside must go direct,
// and a refusal inside the tunnel must be reported and not retried directly.
TEST_F(TransportSshd, TunnelPathCarriesTheSessionAndNeverFallsBack) {
  auto hk = test::make_key(keys_dir_, "ed1", "ed25519");
  serve_with(hk);
  auto wg = WgState::create();
  // The tunnel state is global, so it is emptied before this test and again at its end to keep
  // other tests on the direct path.
  global_wg_state().reset_for_tests();
  global_wg_state().set(wg);
  {
    test::NetstackDouble stack(wg, {{"10.1.0.0/16"}, {}}, std::uint16_t(port_));
    auto t = test::run_task(open_transport("10.1.2.3", 22));
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_TRUE(t->via_tunnel);
    EXPECT_EQ(stack.open_count.load(), 1);
    EXPECT_EQ(format_ipv4(stack.last_open_addr), "10.1.2.3");
    EXPECT_EQ(stack.last_open_port, 22);
    auto key = exchange_and_check(*t, "10.1.2.3", 22, home_.known_hosts());
    ASSERT_TRUE(key) << key.error().display();
    EXPECT_EQ(*key, hk.key);
    t->fd.reset();
    // With port 22 the host is stored bare, without brackets, and under the address that was asked
    // for, not the loopback port the double dialled.
    EXPECT_NE(test::slurp(home_.known_hosts()).find("\n10.1.2.3 " + kh::openssh_public_key(hk.key) + "\n"),
              std::string::npos);

    // Outside the allowed networks: direct (and refused, as nothing listens there).
    auto direct = test::run_task(open_transport("127.0.0.1", std::uint16_t(port_)));
    // The test's sshd listens on this loopback port, so the direct open succeeds.
    ASSERT_TRUE(direct);
    EXPECT_FALSE(direct->via_tunnel);
  }
  {
    // With no port to dial the double refuses the stream. The error has to be the tunnel's own
    // text, which shows that no direct attempt followed.
    test::NetstackDouble refusing(wg, {{"10.1.0.0/16"}, {}}, /*dial_port=*/0);
    auto t = test::run_task(open_transport("10.1.2.3", std::uint16_t(port_)));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().display(), "The far end refused the connection through the tunnel.");
  }
  global_wg_state().reset_for_tests();
}

}  // namespace
}  // namespace hv
