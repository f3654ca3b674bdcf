/*
 * Follows a refused host key from the check that refuses it to the user's decision, with no server
 * running. A refusal in check_server_key leaves a conflict in a registry shared by the whole
 * process, and the commands read that record, settle it by trust or drop it. Trust has to name the
 * fingerprint of the offered key; it then updates known_hosts and clears the record, while a
 * failed trust keeps the record. A test therefore writes known_hosts first, provokes the refusal
 * next and calls the commands last.
 */
#include <gtest/gtest.h>

#include "app/application.h"
#include "ssh/host_key_check.h"
#include "ssh_test_support.h"
#include "support/invoke.h"
#include "support/recording_shell.h"

namespace hv {
namespace {

namespace kh = known_hosts;
namespace fs = std::filesystem;

// The three keys select the kind of conflict. `old_` and `offered_` are different keys of one
// algorithm, so `old_` on file makes the offer a changed key; with only `rsa_` on file the same
// offer counts as a new algorithm.
class HostKeyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry outlives each test, and several tests use db1 on port 22: a record left by one
    // would otherwise answer in the next.
    HostKeyConflictRegistry::instance().clear();
    app_.set_handle(std::make_shared<test::RecordingShell>(home_.dir() / "data", home_.dir()));
    old_ = test::make_key(home_.dir(), "old", "ed25519").key;
    offered_ = test::make_key(home_.dir(), "new", "ed25519").key;
    rsa_ = test::make_key(home_.dir(), "rsa", "rsa").key;
    fs::create_directories(home_.dir() / ".ssh");
  }
  // The host is written as given, so the caller supplies the bracketed form for a port other than
  // 22, as in "[db1]:2222".
  static std::string line(const std::string& host, const kh::HostKey& k) {
    return host + " " + kh::openssh_public_key(k) + "\n";
  }
  // Refuses `offered_` for host:port against the file as it stands.
  void refuse(const std::string& host, std::uint16_t port) {
    // The call is made for its side effect too: the refusal puts the conflict on record. A failed
    // assertion here returns from this helper only, not from the test.
    auto r = check_server_key(host, port, offered_);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), AppError::Kind::HostKeyChanged);
  }

  test::TempHome home_{"hkcmd"};
  Application app_;
  kh::HostKey old_, offered_, rsa_;
};

TEST_F(HostKeyCommands, ConflictIsReadTrustedAndGone) {
  // A comment and another host's entry stand ahead of the conflicting line, to show that trusting
  // rewrites that one line and keeps the rest byte for byte.
  std::string others = "# mine\n" + line("keep", rsa_);
  test::spit(home_.known_hosts(), others + line("[db1]:2222", old_));
  refuse("db1", 2222);

  auto a = test::invoke(app_, "ssh_host_key_conflict", {{"host", "db1"}, {"port", 2222u}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  // The whole object is compared, so an added or missing field fails as well. The stored key is
  // given in its descriptive form, the offered one as a bare SHA-256 fingerprint.
  EXPECT_EQ(a.value, (OrderedJson{{"host", "db1"},
                           {"port", 2222u},
                           {"storedFingerprint", kh::describe_stored_key(old_)},
                           {"offeredFingerprint", kh::fingerprint_sha256(offered_.blob)},
                           {"algorithm", "ssh-ed25519"},
                           {"kind", "changed"}}));

  a = test::invoke(app_, "ssh_trust_host_key",
                   {{"host", "db1"}, {"port", 2222u}, {"fingerprint", kh::fingerprint_sha256(offered_.blob)}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_TRUE(a.value.is_null());
  EXPECT_EQ(test::slurp(home_.known_hosts()), others + line("[db1]:2222", offered_));
  EXPECT_TRUE(check_server_key("db1", 2222, offered_));
  // No conflict is a successful answer of null, not an error.
  a = test::invoke(app_, "ssh_host_key_conflict", {{"host", "db1"}, {"port", 2222u}});
  EXPECT_TRUE(a.ok && a.value.is_null());
}

TEST_F(HostKeyCommands, TrustOfNewAlgorithmAppendsAndKeepsTheOldEntry) {
  // The file holds no ed25519 key for db1, so the offer contradicts no entry of its own algorithm.
  // It is refused all the same, until the user accepts it.
  test::spit(home_.known_hosts(), line("db1", rsa_));
  refuse("db1", 22);
  auto c = test::invoke(app_, "ssh_host_key_conflict", {{"host", "db1"}, {"port", 22u}});
  EXPECT_EQ(c.value["kind"], "new-algorithm");
  EXPECT_EQ(c.value["storedFingerprint"], kh::describe_stored_key(rsa_));
  auto a = test::invoke(app_, "ssh_trust_host_key",
                        {{"host", "db1"}, {"port", 22u}, {"fingerprint", kh::fingerprint_sha256(offered_.blob)}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(test::slurp(home_.known_hosts()), line("db1", rsa_) + line("db1", offered_));
  // Both keys must pass afterwards, since the server may present either algorithm.
  EXPECT_TRUE(check_server_key("db1", 22, offered_));
  EXPECT_TRUE(check_server_key("db1", 22, rsa_));
}

TEST_F(HostKeyCommands, RefusalsAndForget) {
  test::spit(home_.known_hosts(), line("db1", old_));
  const std::string before = test::slurp(home_.known_hosts());
  // The first two cases are turned down by the trust step itself, the last two while the arguments
  // are read: one lacks the fingerprint, and 70000 is above the 65535 a u16 holds.
  struct Case {
    const char* name;
    Json args;
    std::string error;
  } cases[] = {
      {"nothing on record", {{"host", "db2"}, {"port", 22u}, {"fingerprint", kh::fingerprint_sha256(offered_.blob)}},
       "Nothing to accept: no host key conflict is on record for this server."},
      {"stale fingerprint", {{"host", "db1"}, {"port", 22u}, {"fingerprint", kh::fingerprint_sha256(old_.blob)}},
       "The key this server offers is no longer the one you were shown. Nothing was changed. Connect again and "
       "compare the fingerprints afresh."},
      {"missing argument", {{"host", "db1"}, {"port", 22u}},
       "invalid args `fingerprint` for command `ssh_trust_host_key`: command ssh_trust_host_key missing required key "
       "fingerprint"},
      {"port out of range", {{"host", "db1"}, {"port", 70000u}, {"fingerprint", "x"}},
       "invalid args `port` for command `ssh_trust_host_key`: invalid value: integer `70000`, expected u16"},
  };
  // Puts db1 alone on record. The db2 case thus finds nothing, and the stale case finds a record
  // whose fingerprint is that of `offered_`, not `old_`.
  refuse("db1", 22);
  for (const auto& c : cases) {
    auto a = test::invoke(app_, "ssh_trust_host_key", c.args);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.error(), c.error) << c.name;
  }
  EXPECT_EQ(test::slurp(home_.known_hosts()), before);
  EXPECT_TRUE(HostKeyConflictRegistry::instance().get("db1", 22));

  // A newer refusal replaces the record.
  auto third = test::make_key(home_.dir(), "third", "ed25519").key;
  // Same host and port, another key: the record now has to show this key, so that the user
  // compares the fingerprint offered last.
  ASSERT_FALSE(check_server_key("db1", 22, third));
  auto c = test::invoke(app_, "ssh_host_key_conflict", {{"host", "db1"}, {"port", 22u}});
  EXPECT_EQ(c.value["offeredFingerprint"], kh::fingerprint_sha256(third.blob));

  for (int i = 0; i < 2; ++i) {  // forgetting twice is fine
    auto a = test::invoke(app_, "ssh_forget_host_key_conflict", {{"host", "db1"}, {"port", 22u}});
    EXPECT_TRUE(a.ok && a.value.is_null());
  }
  c = test::invoke(app_, "ssh_host_key_conflict", {{"host", "db1"}, {"port", 22u}});
  EXPECT_TRUE(c.ok && c.value.is_null());
  // Forgetting drops the record only; the stored key stays in the file.
  EXPECT_EQ(test::slurp(home_.known_hosts()), before);
}

TEST_F(HostKeyCommands, FailedTrustKeepsTheConflictAndTheFile) {
  test::spit(home_.known_hosts(), line("db1", old_));
  refuse("db1", 22);
  // A folder under the name of the temporary file makes the rewrite fail. Unlike a read-only mode,
  // this also stops a test run as root.
  fs::create_directories(home_.dir() / ".ssh" / "known_hosts.halvaran-tmp");
  auto a = test::invoke(app_, "ssh_trust_host_key",
                        {{"host", "db1"}, {"port", 22u}, {"fingerprint", kh::fingerprint_sha256(offered_.blob)}});
  EXPECT_FALSE(a.ok);
  // Only the prefix is compared, because the rest is the system's own error text.
  EXPECT_TRUE(a.error().starts_with("I/O error: ")) << a.error();
  EXPECT_EQ(test::slurp(home_.known_hosts()), line("db1", old_));
  EXPECT_TRUE(HostKeyConflictRegistry::instance().get("db1", 22));
}

// Without a home folder only a changed key needs the file rewritten; a key of a new
// algorithm fails in the learning step instead, and both keep the conflict on record.
TEST_F(HostKeyCommands, TrustWithoutAHomeFolderFailsWhereTheFileIsNeeded) {
  struct Row {
    const char* kind;
    AppError::Kind error;
  };
  for (const Row& row : {Row{"changed", AppError::Kind::Other}, Row{"new-algorithm", AppError::Kind::Key}}) {
    HostKeyConflictRegistry::instance().clear();
    // The conflict is recorded directly, so no known_hosts file has to exist for a check to refuse
    // the key.
    record_host_key_conflict("db1", 22, offered_, row.kind, "");
    // The fingerprint matches the record, so trust gets past that comparison and fails for want of
    // a home folder, passed here as nullopt.
    auto r = trust_host_key("db1", 22, kh::fingerprint_sha256(offered_.blob), std::nullopt);
    ASSERT_FALSE(r) << row.kind;
    EXPECT_EQ(r.error().kind(), row.error) << row.kind;
    EXPECT_EQ(r.error().message(), "No home directory to find known_hosts in.");
    EXPECT_TRUE(HostKeyConflictRegistry::instance().get("db1", 22)) << row.kind;
  }
}

}  // namespace
}  // namespace hv
