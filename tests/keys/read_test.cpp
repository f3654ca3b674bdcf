// key_inspect and key_import of what ssh-keygen writes (every type, OpenSSH, PEM and PKCS#8,
// protected or not): public line, fingerprint and comment as ssh-keygen states them, and
// the three reading failures in the user's words; then the keys no tool here writes
// (security-key keys, a cipher we do not read, absurd bcrypt rounds, corrupt texts).
#include "keys/keys_test_support.h"

#include <chrono>

#include "keys/key_record.h"
#include "ssh/openssh_key.h"
#include "lib/wire.h"
#include "ssh/private_key.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

using test::KeysApp;

struct ReadCase {
  std::string type;    // ssh-keygen -t
  int bits;            // -b, 0 for the default
  std::string format;  // "" (OpenSSH), "PEM", "PKCS8"
  bool encrypted;
  std::string algorithm;
};

std::string case_name(const ReadCase& c) {
  return c.type + (c.bits ? std::to_string(c.bits) : "") + "_" + (c.format.empty() ? "OpenSSH" : c.format) +
         (c.encrypted ? "_protected" : "_plain");
}

class ReadKeygenKeys : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadKeygenKeys, AsSshKeygenDescribesThem) {
  const auto& c = GetParam();
  KeysApp app;
  auto dir = test::fresh_dir("read-" + case_name(c));
  auto path = dir / "id_test";
  const std::string pass = c.encrypted ? "correct horse" : "";
  ASSERT_EQ(test::run("ssh-keygen -q -t " + c.type + (c.bits ? " -b " + std::to_string(c.bits) : "") +
                      (c.format.empty() ? "" : " -m " + c.format) + " -N '" + pass + "' -C 'me@host two' -f " +
                      path.string()).status, 0);
  const std::string text = test::slurp(path);
  std::string pub_line = test::slurp(path.string() + ".pub");
  pub_line.pop_back();  // its line end
  const std::string fingerprint =
      test::run("ssh-keygen -l -E sha256 -f " + path.string() + ".pub | cut -d' ' -f2").out;
  // PEM and PKCS#8 keep no comment.
  const std::string comment = c.format.empty() ? "me@host two" : "";
  const std::string expected_pub = comment.empty() ? pub_line.substr(0, pub_line.find(' ', pub_line.find(' ') + 1)) : pub_line;

  Json args = {{"privateKey", "\n  " + text + "\n"}};
  if (c.encrypted) args["passphrase"] = pass;
  auto a = app.call("key_inspect", args);
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["privateKey"], "\n  " + text + "\n");  // exactly as pasted
  EXPECT_EQ(a.value["publicKey"], expected_pub);
  EXPECT_EQ(std::string(a.value["fingerprint"]) + "\n", fingerprint);
  EXPECT_EQ(a.value["algorithm"], c.algorithm);
  EXPECT_EQ(a.value["comment"], comment);
  EXPECT_EQ(a.value["encrypted"], c.encrypted);
  EXPECT_EQ(a.value["suggestedName"], "Pasted key");

  Json import_args = {{"path", path.string()}};
  if (c.encrypted) import_args["passphrase"] = pass;
  auto i = app.call("key_import", import_args);
  ASSERT_TRUE(i.ok) << i.value.dump();
  EXPECT_EQ(i.value["privateKey"], text);
  EXPECT_EQ(i.value["publicKey"], expected_pub);
  EXPECT_EQ(i.value["suggestedName"], "id_test");
  EXPECT_EQ(i.value["encrypted"], c.encrypted);

  if (c.encrypted) {
    EXPECT_EQ(app.call("key_inspect", {{"privateKey", text}}).error(),
              "passphrase-required: This key is protected with a passphrase.");
    EXPECT_EQ(app.call("key_import", {{"path", path.string()}, {"passphrase", nullptr}}).error(),
              "passphrase-required: This key is protected with a passphrase.");
    EXPECT_EQ(app.call("key_inspect", {{"privateKey", text}, {"passphrase", "wrong horse"}}).error(),
              "Wrong passphrase for this key.");
    EXPECT_EQ(app.call("key_import", {{"path", path.string()}, {"passphrase", ""}}).error(),
              "Wrong passphrase for this key.");
  } else {
    // A passphrase the key does not need: accepted, and key_import reports it was given.
    auto extra = app.call("key_import", {{"path", path.string()}, {"passphrase", "unneeded"}});
    ASSERT_TRUE(extra.ok) << extra.value.dump();
    EXPECT_EQ(extra.value["encrypted"], true);
    auto inspected = app.call("key_inspect", {{"privateKey", text}, {"passphrase", "unneeded"}});
    EXPECT_EQ(inspected.value["encrypted"], false);
  }
  fs::remove_all(dir);
}

std::vector<ReadCase> read_cases() {
  std::vector<ReadCase> out;
  struct Type {
    std::string type;
    int bits;
    std::string algorithm;
    bool pem;  // ssh-keygen writes this type in PEM and PKCS#8 too
  };
  const Type types[] = {{"ed25519", 0, "ssh-ed25519", false},      {"ecdsa", 256, "ecdsa-sha2-nistp256", true},
                        {"ecdsa", 384, "ecdsa-sha2-nistp384", true}, {"ecdsa", 521, "ecdsa-sha2-nistp521", true},
                        {"rsa", 2048, "ssh-rsa", true},              {"dsa", 0, "ssh-dss", true}};
  for (const auto& t : types)
    for (std::string format : {"", "PEM", "PKCS8"}) {
      if (!format.empty() && !t.pem) continue;
      for (bool enc : {false, true}) out.push_back({t.type, t.bits, format, enc, t.algorithm});
    }
  return out;
}

INSTANTIATE_TEST_SUITE_P(All, ReadKeygenKeys, ::testing::ValuesIn(read_cases()),
                         [](const auto& info) { return case_name(info.param); });

// Other ciphers ssh-keygen offers for its own format.
TEST(ReadKeys, EveryCipherSshKeygenOffers) {
  KeysApp app;
  auto dir = test::fresh_dir("ciphers");
  for (std::string cipher : {"aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-cbc", "aes256-cbc",
                             "aes128-gcm@openssh.com", "aes256-gcm@openssh.com"}) {
    SCOPED_TRACE(cipher);
    auto path = dir / "id";
    fs::remove(path);
    fs::remove(path.string() + ".pub");
    ASSERT_EQ(test::run("ssh-keygen -q -t ed25519 -Z " + cipher + " -a 4 -N 'pass phrase' -C c -f " + path.string()).status, 0);
    auto text = test::slurp(path);
    auto a = app.call("key_inspect", {{"privateKey", text}, {"passphrase", "pass phrase"}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(std::string(a.value["publicKey"]) + "\n", test::slurp(path.string() + ".pub"));
    EXPECT_EQ(app.call("key_inspect", {{"privateKey", text}, {"passphrase", "pass phrase!"}}).error(),
              "Wrong passphrase for this key.");
  }
  // chacha20-poly1305 is not read: a clear sentence, not a wrong-passphrase claim.
  auto path = dir / "chacha";
  ASSERT_EQ(test::run("ssh-keygen -q -t ed25519 -Z chacha20-poly1305@openssh.com -a 4 -N 'pass phrase' -f " + path.string()).status, 0);
  EXPECT_EQ(app.call("key_inspect", {{"privateKey", test::slurp(path)}, {"passphrase", "pass phrase"}}).error(),
            "Key could not be read: the key is protected with the cipher \u201cchacha20-poly1305@openssh.com\u201d, "
            "which cannot be read here");
  fs::remove_all(dir);
}

// Security-key keys, built by hand: no such device here, and ssh-keygen needs one.
TEST(ReadKeys, SecurityKeyKeysKeepTheirNames) {
  KeysApp app;
  // An Ed25519 public key and a P-256 point taken from real keys, so libssh accepts them.
  auto dir = test::fresh_dir("sk");
  ASSERT_EQ(test::run("ssh-keygen -q -t ecdsa -b 256 -N '' -f " + (dir / "ec").string()).status, 0);
  auto ec = decode_openssh_private_key(test::slurp(dir / "ec"), std::nullopt);
  ASSERT_TRUE(ec);
  WireReader ec_blob(std::span<const std::uint8_t>(ec->public_blob.data(), ec->public_blob.size()));
  ec_blob.text();
  auto curve = ec_blob.text();
  auto point = ec_blob.str();
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  auto ed = ed25519_from_seed(seed);
  ASSERT_TRUE(ed && point);
  WireReader ed_blob(std::span<const std::uint8_t>(ed->public_blob.data(), ed->public_blob.size()));
  ed_blob.text();
  auto ed_pub = ed_blob.str();

  struct Sk {
    std::string type;
    Bytes blob;
    Bytes fields;
  };
  auto make = [](const std::string& type, std::vector<std::span<const std::uint8_t>> pub_parts) {
    WireWriter blob, fields;
    blob.str(type);
    fields.str(type);
    for (auto p : pub_parts) {
      blob.str(p);
      fields.str(p);
    }
    blob.str("ssh:");
    fields.str("ssh:").u8(0x01).str("key handle bytes").str("");
    return Sk{type, blob.take(), fields.take()};
  };
  std::vector<Sk> keys = {
      make("sk-ssh-ed25519@openssh.com", {*ed_pub}),
      make("sk-ecdsa-sha2-nistp256@openssh.com", {as_bytes(*curve), *point}),
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.type);
    for (const char* pass : {"", "token pin"}) {
      SecureString passphrase = secure_copy(pass);
      auto text = encode_openssh_private_key(k.blob, k.fields, "fido key", *pass ? &passphrase : nullptr, 4);
      ASSERT_TRUE(text);
      Json args = {{"privateKey", std::string(text->data(), text->size())}};
      if (*pass) args["passphrase"] = pass;
      auto a = app.call("key_inspect", args);
      ASSERT_TRUE(a.ok) << a.value.dump();
      EXPECT_EQ(a.value["algorithm"], k.type);
      EXPECT_EQ(a.value["publicKey"], k.type + " " + base64_encode(k.blob) + " fido key");
      EXPECT_EQ(a.value["fingerprint"], key_fingerprint(k.blob));
      EXPECT_EQ(a.value["encrypted"], *pass != 0);
      // Login needs the token, and libssh takes no such key from a text.
      auto login = decode_private_key(*text, secure_copy(pass));
      ASSERT_FALSE(login);
      EXPECT_EQ(login.error().display(), "Key error: Keys of the type \u201c" + k.type + "\u201d cannot be used to log in here");
    }
  }
  fs::remove_all(dir);
}

// A protected key whose header asks for `rounds` bcrypt rounds (patched into a real key).
std::string key_with_rounds(std::uint32_t rounds) {
  SecureString pass = secure_copy("pw");
  auto pair = ed25519_from_seed(std::array<std::uint8_t, 32>{1});
  auto text = encode_openssh_private_key(pair->public_blob, pair->private_fields, "", &pass, 1);
  auto body = test::openssh_body(std::string(text->data(), text->size()));
  // magic (15), "aes256-ctr" (4 + 10), "bcrypt" (4 + 6), options length (4), salt (4 + 16)
  constexpr std::size_t at = 15 + 14 + 10 + 4 + 20;
  for (int i = 0; i < 4; ++i) body[at + i] = static_cast<std::uint8_t>(rounds >> (24 - 8 * i));
  return test::openssh_text(body);
}

TEST(ReadKeys, AbsurdBcryptRoundsAreRefusedAtOnce) {
  KeysApp app;
  const std::string text = key_with_rounds(134'217'744);
  const std::string sentence = "the key asks for 134217744 bcrypt rounds; keys asking for more than 2048 are refused, "
                               "as no key tool writes that many";
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(app.call("key_inspect", {{"privateKey", text}, {"passphrase", "pw"}}).error(),
            "Key could not be read: " + sentence);
  // Login reads keys through the same decoder.
  auto login = decode_private_key(secure_copy(text), secure_copy("pw"));
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().display(), "Key error: Could not decode the private key (" + sentence + ")");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // Without a passphrase the key still asks for one first.
  EXPECT_EQ(app.call("key_inspect", {{"privateKey", text}}).error(),
            "passphrase-required: This key is protected with a passphrase.");
  // The bound itself is accepted.
  auto at_bound = app.call("key_inspect", {{"privateKey", key_with_rounds(1)}, {"passphrase", "pw"}});
  EXPECT_TRUE(at_bound.ok) << at_bound.value.dump();
}

TEST(ReadKeys, CorruptTextsAreUnreadable) {
  auto pair = ed25519_from_seed(std::array<std::uint8_t, 32>{3});
  auto good = encode_openssh_private_key(pair->public_blob, pair->private_fields, "c");
  auto body = test::openssh_body(std::string(good->data(), good->size()));
  auto other = ed25519_from_seed(std::array<std::uint8_t, 32>{4});
  auto mismatched = encode_openssh_private_key(other->public_blob, pair->private_fields, "c");

  // ed25519 with comment "c": a 136-byte key section at the end, check words first.
  Bytes bad_check = body;
  bad_check[body.size() - 136] ^= 1;
  struct Corrupt {
    std::string name;
    std::string text;
    std::string reason;
  };
  Bytes truncated(body.begin(), body.end() - 20);
  const Corrupt cases[] = {
      {"not a key", "hello", "not an OpenSSH, PEM or PKCS#8 private key"},
      {"no end line", std::string(good->data(), good->size() - 35), "the OpenSSH key text has no end line"},
      {"bad base64", "-----BEGIN OPENSSH PRIVATE KEY-----\n!!!!\n-----END OPENSSH PRIVATE KEY-----\n",
       "the Base64 body of the key is malformed"},
      {"cut short", test::openssh_text(truncated), "the key is cut short"},
      {"check words differ", test::openssh_text(bad_check), "the check words of the key section differ"},
      {"mismatched halves", std::string(mismatched->data(), mismatched->size()), "the private half does not match the public key"},
  };
  KeysApp app;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app.call("key_inspect", {{"privateKey", c.text}}).error(), "Key could not be read: " + c.reason);
  }
}

TEST(ReadKeys, ImportRefusesWhatIsNotAReadableKeyFile) {
  KeysApp app;
  auto dir = test::fresh_dir("import-files");
  test::spit(dir / "latin1", std::string("-----BEGIN OPENSSH PRIVATE KEY-----\n\xe9\n", 39));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  test::spit(dir / "huge", std::string((1 << 20) + 1, 'A'));
  struct Refusal {
    std::string path;
    std::string error;
  };
  const Refusal refusals[] = {
      {(dir / "latin1").string(), "Key file not readable: the file is not valid UTF-8 text"},
      {(dir / "huge").string(), "Key file not readable: the file is larger than 1 MiB, too large for a key file"},
      {(dir / "missing").string(), "Key file not readable: No such file or directory (os error 2)"},
      {dir.string(), "Key file not readable: Is a directory (os error 21)"},
      {(dir / "fifo").string(), "Key file not readable: " + (dir / "fifo").string() + " is not a regular file."},
      {"/dev/zero", "Key file not readable: /dev/zero is not a regular file."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(app.call("key_import", {{"path", r.path}}).error(), r.error);
  }
  // Login reads key files the same way: a FIFO is refused at once instead of hanging.
  auto login = read_private_key_file((dir / "fifo").string(), std::nullopt);
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().display(),
            "Key error: Cannot read " + (dir / "fifo").string() + ": " + (dir / "fifo").string() + " is not a regular file.");
  fs::remove_all(dir);
}

TEST(ReadKeys, SuggestedNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/a/.ssh/id_ed25519", "id_ed25519"}, {"keys/work.pem", "work.pem"},     {"/home/a/.ssh/", ".ssh"},
      {"/", "Imported key"},                     {"/home/..", "Imported key"},     {"a/.", "a"},
      {"", "Imported key"},                      {"id\xff.key", "id\xef\xbf\xbd.key"}, {".", "Imported key"},
      {"./", "Imported key"},                    {"./k.pem", "k.pem"},             {"keys//", "keys"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(suggested_name_for(path), name) << path;
}

}  // namespace
}  // namespace hv
