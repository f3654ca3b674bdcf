// Private keys as ssh-keygen and openssl write them: every type in every form, encrypted
// and not, with the right, a wrong and no passphrase.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ssh/auth.h"
#include "ssh/private_key.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, deleted with the private keys in it when the object goes out
// of scope, also when an ASSERT returns early.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "halvaran-keys-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, which is why it gets a writable string and
    // not a constant.
    path = mkdtemp(tmpl.data());
  }
  ~TempFolder() { fs::remove_all(path); }
};

// Output is discarded, so the command itself is the failure message. ASSERT_EQ needs a function
// returning void, and on failure it returns from here, not from the calling test.
void run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The base64 field of an OpenSSH public key line.
std::string public_field(const std::string& line) {
  std::istringstream in(line);
  std::string type, b64;
  in >> type >> b64;
  return b64;
}

// Derives the public half through libssh and returns it as base64, the same form as the second
// field of a .pub file, so the two can be compared as strings. This proves that the right key was
// decoded, not just some key.
std::string public_of(const SshKey& key) {
  ssh_key pub = nullptr;
  EXPECT_EQ(ssh_pki_export_privkey_to_pubkey(key.get(), &pub), SSH_OK);
  char* b64 = nullptr;
  EXPECT_EQ(ssh_pki_export_pubkey_base64(pub, &b64), SSH_OK);
  // A failed export leaves the pointer null; the empty string then fails the caller's comparison
  // instead of crashing it.
  std::string out = b64 ? b64 : "";
  // libssh allocated both objects, and each has to go back through its own libssh function.
  ssh_string_free_char(b64);
  ssh_key_free(pub);
  return out;
}

struct KeyCase {
  std::string type;    // ssh-keygen -t
  std::string format;  // "" (OpenSSH), "PEM", "PKCS8"
  bool encrypted;
};

class PrivateKeyForms : public ::testing::TestWithParam<KeyCase> {};

TEST_P(PrivateKeyForms, DecodeFromTextAndFile) {
  const auto& k = GetParam();
  TempFolder dir;
  fs::path key = dir.path / "id";
  // ssh-keygen takes an empty -N as "no encryption", so one command line serves both kinds of
  // case.
  std::string pass = k.encrypted ? "correct horse" : "";
  run("ssh-keygen -q -t " + k.type + (k.format.empty() ? "" : " -m " + k.format) + " -N '" + pass + "' -C test -f " +
      key.string());
  SecureString text = secure_copy(slurp(key));
  std::string expected_pub = public_field(slurp(key.string() + ".pub"));

  // For a plain key this is a present but empty passphrase, which is a different input from the
  // nullopt tried below; both must work.
  std::optional<SecureString> right = secure_copy(pass);
  auto from_text = decode_private_key(text, right);
  ASSERT_TRUE(from_text.has_value()) << from_text.error().display();
  EXPECT_EQ(public_of(*from_text), expected_pub);
  auto from_file = read_private_key_file(key.string(), right);
  ASSERT_TRUE(from_file.has_value()) << from_file.error().display();
  EXPECT_EQ(public_of(*from_file), expected_pub);

  // The two failures have separate messages, so a caller can tell a passphrase that is missing
  // from one that is wrong.
  auto wrong = decode_private_key(text, secure_copy("wrong"));
  auto none = decode_private_key(text, std::nullopt);
  if (k.encrypted) {
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().display(), "Key error: The key could not be decrypted: wrong passphrase");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().display(), "Key error: The key is encrypted and no passphrase was given");
  } else {
    // A passphrase for a key that has none is not needed, and does no harm.
    EXPECT_TRUE(wrong.has_value());
    EXPECT_TRUE(none.has_value());
  }
}

// Three types, three formats and two encryption states give 18 cases.
std::vector<KeyCase> key_cases() {
  std::vector<KeyCase> out;
  for (std::string type : {"ed25519", "ecdsa", "rsa"})
    for (std::string format : {"", "PEM", "PKCS8"})
      for (bool enc : {false, true}) out.push_back({type, format, enc});
  return out;
}

// The names appear in test filters and must be unique, with letters, digits and underscores only.
// An empty format is therefore spelled out: {"ed25519", "", true} becomes
// ed25519_OpenSSH_encrypted.
INSTANTIATE_TEST_SUITE_P(All, PrivateKeyForms, ::testing::ValuesIn(key_cases()), [](const auto& info) {
  return info.param.type + "_" + (info.param.format.empty() ? "OpenSSH" : info.param.format) +
         (info.param.encrypted ? "_encrypted" : "_plain");
});

// OpenSSL's own PKCS#8 writer, for the types ssh-keygen always writes in its own format.
TEST(PrivateKey, OpensslPkcs8Ed25519) {
  TempFolder dir;
  fs::path plain = dir.path / "plain.pem", enc = dir.path / "enc.pem";
  run("openssl genpkey -algorithm ed25519 -out " + plain.string());
  // Encrypts the key just made instead of making a second one, so both files must yield the same
  // public key.
  run("openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:pw -in " + plain.string() + " -out " + enc.string());
  auto a = read_private_key_file(plain.string(), std::nullopt);
  ASSERT_TRUE(a.has_value()) << a.error().display();
  auto b = read_private_key_file(enc.string(), secure_copy("pw"));
  ASSERT_TRUE(b.has_value()) << b.error().display();
  EXPECT_EQ(public_of(*a), public_of(*b));
  auto c = read_private_key_file(enc.string(), secure_copy("nope"));
  ASSERT_FALSE(c.has_value());
  // message() is the bare text; display() would put "Key error: " in front of it.
  EXPECT_EQ(c.error().message(), "The key could not be decrypted: wrong passphrase");
}

TEST(PrivateKey, FailuresAreKeyErrors) {
  auto garbage = decode_private_key(secure_copy("not a key"), std::nullopt);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().kind(), AppError::Kind::Key);
  EXPECT_EQ(garbage.error().display(),
            "Key error: Could not decode the private key (not an OpenSSH, PEM or PKCS#8 private key)");

  // A file that cannot be read is a Key error here, not an Io error, with the path and the
  // system's reason in the text.
  auto missing = read_private_key_file("/nonexistent/id_ed25519", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "Key error: Cannot read /nonexistent/id_ed25519: No such file or directory (os error 2)");

  auto folder = read_private_key_file("/tmp", std::nullopt);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind(), AppError::Kind::Key);
}

// load_key has two layers: an empty optional means that no key was configured, and a present
// optional holds either the key or the error from loading it.
TEST(PrivateKey, KeyTextWinsOverThePath) {
  TempFolder dir;
  fs::path key = dir.path / "id";
  run("ssh-keygen -q -t ed25519 -N '' -f " + key.string());
  AuthParams p;
  p.private_key_path = key.string();
  p.private_key = secure_copy("garbage");
  auto r = load_key(p);
  ASSERT_TRUE(r && !*r);  // the text fails and the file is not consulted
  EXPECT_EQ(r->error().kind(), AppError::Kind::Key);
  // load_optional_key gives a null pointer for a key that fails to load, so this caller sees no
  // error.
  EXPECT_EQ(load_optional_key(p), nullptr);

  p.private_key = secure_copy("  \n\t ");  // blank: the file is used
  r = load_key(p);
  ASSERT_TRUE(r && *r);
  EXPECT_NE(load_optional_key(p), nullptr);

  // A path of blanks counts as no path, so with the text gone as well the outer optional is empty.
  p.private_key.reset();
  p.private_key_path = " ";
  EXPECT_FALSE(load_key(p).has_value());
}

}  // namespace
}  // namespace hv
