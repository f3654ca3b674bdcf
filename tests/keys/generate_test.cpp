// key_generate through the dispatcher: the record and its key order, comments and
// passphrases as tables, the PEM layout, and ssh-keygen reading what we wrote (public line
// with its comment, fingerprint, a passphrase change).
#include "keys/keys_test_support.h"

#include "ssh/openssh_key.h"
#include "lib/wire.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

using test::KeysApp;

struct GenerateCase {
  std::string name;
  Json args;
  std::string comment;  // expected
  bool encrypted;
};

class Generate : public ::testing::TestWithParam<GenerateCase> {};

TEST_P(Generate, RecordAndText) {
  const auto& c = GetParam();
  KeysApp app;
  auto a = app.call("key_generate", c.args);
  ASSERT_TRUE(a.ok) << a.value.dump();
  std::vector<std::string> keys;
  for (auto it = a.value.begin(); it != a.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"privateKey", "publicKey", "fingerprint", "algorithm", "comment",
                                            "encrypted", "suggestedName"}));
  EXPECT_EQ(a.value["algorithm"], "ssh-ed25519");
  EXPECT_EQ(a.value["comment"], c.comment);
  EXPECT_EQ(a.value["encrypted"], c.encrypted);
  EXPECT_EQ(a.value["suggestedName"], "Generated key");
  const std::string pub = a.value["publicKey"];
  auto fields = test::run("printf '%s' " + test::shell_quote(pub) + " | wc -w").out;
  EXPECT_EQ(pub.rfind("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI", 0), 0u) << pub;
  if (c.comment.empty()) EXPECT_EQ(std::stoi(fields), 2) << pub;
  else EXPECT_EQ(pub.substr(pub.size() - c.comment.size() - 1), " " + c.comment);
  EXPECT_EQ(std::string(a.value["fingerprint"]).size(), 7u + 43u);

  // The PEM text: markers on lines of their own, 70-character lines, LF only.
  const std::string text = a.value["privateKey"];
  EXPECT_EQ(text.rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
  EXPECT_TRUE(text.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  std::size_t longest = 0, start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    longest = std::max(longest, nl - start);
  EXPECT_LE(longest, 70u);
  EXPECT_GE(longest, 70u);  // the body fills its lines

  // The header names the protection: aes256-ctr, bcrypt, a 16-byte salt, 16 rounds.
  auto body = test::openssh_body(text);
  WireReader r(std::span<const std::uint8_t>(body.data(), body.size()));
  r.raw(15);
  auto cipher = r.text(), kdf = r.text();
  auto options = r.str();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*cipher, c.encrypted ? "aes256-ctr" : "none");
  EXPECT_EQ(*kdf, c.encrypted ? "bcrypt" : "none");
  if (c.encrypted) {
    WireReader o(*options);
    EXPECT_EQ(o.str()->size(), 16u);
    EXPECT_EQ(*o.u32(), 16u);
  }

  // ssh-keygen reads it and prints the same public line, comment included.
  auto dir = test::fresh_dir("keygen-reads");
  test::write_private(dir / "id", text);
  std::string pass = c.args.contains("passphrase") && c.args["passphrase"].is_string() ? std::string(c.args["passphrase"]) : "";
  auto y = test::run("ssh-keygen -y -P " + test::shell_quote(pass) + " -f " + (dir / "id").string());
  EXPECT_EQ(y.status, 0);
  EXPECT_EQ(y.out, pub + "\n");
  auto l = test::run("ssh-keygen -l -E sha256 -f " + (dir / "id").string());
  EXPECT_NE(l.out.find(std::string(a.value["fingerprint"])), std::string::npos) << l.out;
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Generate,
    ::testing::Values(GenerateCase{"NoArguments", Json::object(), "", false},
                      GenerateCase{"NullArguments", {{"comment", nullptr}, {"passphrase", nullptr}}, "", false},
                      GenerateCase{"TwoWordsTrimmed", {{"comment", "  alice laptop  "}}, "alice laptop", false},
                      GenerateCase{"OnlySpaces", {{"comment", " \t\u3000 "}}, "", false},
                      GenerateCase{"EmptyPassphrase", {{"passphrase", ""}}, "", false},
                      GenerateCase{"Passphrase", {{"comment", "work"}, {"passphrase", "correct horse"}}, "work", true},
                      GenerateCase{"SpacesPassphrase", {{"passphrase", "   "}}, "", true}),
    [](const auto& info) { return info.param.name; });

TEST(Generate, KeysDifferAndProtectionKeepsThePublicHalf) {
  KeysApp app;
  auto a = app.call("key_generate", {{"comment", "c"}});
  auto b = app.call("key_generate", {{"comment", "c"}});
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_NE(a.value["publicKey"], b.value["publicKey"]);
  EXPECT_NE(a.value["privateKey"], b.value["privateKey"]);

  // The protected key describes itself as the unprotected one would.
  auto p = app.call("key_generate", {{"comment", "c"}, {"passphrase", "pw"}});
  ASSERT_TRUE(p.ok);
  auto inspected = app.call("key_inspect", {{"privateKey", p.value["privateKey"]}, {"passphrase", "pw"}});
  ASSERT_TRUE(inspected.ok) << inspected.value.dump();
  for (const char* k : {"publicKey", "fingerprint", "comment", "algorithm"}) EXPECT_EQ(inspected.value[k], p.value[k]) << k;
}

TEST(Generate, SshKeygenChangesOurPassphrase) {
  KeysApp app;
  auto a = app.call("key_generate", {{"comment", "rotate me"}, {"passphrase", "old one"}});
  ASSERT_TRUE(a.ok);
  auto dir = test::fresh_dir("keygen-p");
  test::write_private(dir / "id", a.value["privateKey"]);
  ASSERT_EQ(test::run("ssh-keygen -p -P 'old one' -N 'new one' -f " + (dir / "id").string()).status, 0);
  std::string changed = test::slurp(dir / "id");
  auto r = app.call("key_inspect", {{"privateKey", changed}, {"passphrase", "new one"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["publicKey"], a.value["publicKey"]);
  EXPECT_EQ(app.call("key_inspect", {{"privateKey", changed}, {"passphrase", "old one"}}).error(),
            "Wrong passphrase for this key.");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace hv
