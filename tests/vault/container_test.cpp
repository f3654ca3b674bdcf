// The container format: layout, key derivation and sealing against independent
// implementations, and the order of open_vault's checks.
#include <gtest/gtest.h>

#include <chrono>

#include "support/json_same.h"
#include "vault/container.h"
#include "vault_support.h"

namespace hv {
namespace {

using test::argon2_tool_key;

// Wants exactly 16 characters. Another length fails the test, and the min keeps the copy inside
// both buffers, leaving the tail zero when the text is short. EXPECT is used because ASSERT
// returns without a value and so only compiles in a void function.
std::array<std::uint8_t, 16> salt_of(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  EXPECT_EQ(s.size(), out.size());
  std::copy_n(s.begin(), std::min(s.size(), out.size()), out.begin());
  return out;
}

// Folds both outcomes into one string, so that a table needs a single column for "ok" and for
// every error sentence.
std::string display(const AppResult<OpenedVault>& r) { return r ? std::string("ok") : r.error().display(); }

// One container sealed once under a known password, shared by the table below.
struct Sealed {
  // The key derivation is slow, so the container is built on first use and kept for the rest of
  // the process. The returned reference is const: helpers that damage the container work on their
  // own copy.
  static const Bytes& get() {
    static const Bytes b = [] {
      auto key = derive_vault_key("correct horse", salt_of("0123456789abcdef"));
      return *seal_vault(Json{{"sessions", Json::array({Json{{"id", "s1"}}})}}, *key);
    }();
    return b;
  }
};

// make is a function and not finished bytes, so the derivation behind Sealed::get() runs inside
// the test that needs it and not while the table is being set up.
struct OpenCase {
  std::string name;
  std::function<Bytes()> make;
  std::string password;
  std::string expected;  // display text, or "ok"
};

// Byte 8 is the version, straight after the eight magic bytes. Everything else, the tag included,
// stays as it was sealed, so a refusal comes from the version alone.
Bytes with_version(std::uint8_t v) {
  Bytes b = Sealed::get();
  b[8] = v;
  return b;
}
// XOR with one set bit changes the byte whatever its value was, so the copy is sure to differ from
// the sealed container. The offset must lie inside the container.
Bytes flipped(std::size_t at) {
  Bytes b = Sealed::get();
  b[at] ^= 0x10;
  return b;
}
// Builds a header with zeros for everything after the version. total must be at least 9, since
// index 8 is written without a check.
Bytes magic_then(std::size_t total, std::uint8_t version) {
  Bytes b(total, 0);
  std::copy(kVaultMagic.begin(), kVaultMagic.end(), b.begin());
  b[8] = version;
  return b;
}

class OpenVault : public ::testing::TestWithParam<OpenCase> {};

// Both openers get the same bytes and must give the same answer, so a change to the checks of one
// has to be made in the other too.
TEST_P(OpenVault, ChecksInOrder) {
  const auto& c = GetParam();
  Bytes bytes = c.make();
  EXPECT_EQ(display(open_vault(bytes, c.password)), c.expected);
  auto answer = open_vault_answer(bytes, c.password);
  EXPECT_EQ(answer ? std::string("ok") : answer.error().display(), c.expected);
}

// Offsets to read the rows by: magic 0 to 7, version 8, salt 9 to 24, nonce 25 to 36, ciphertext
// from 37, and the last 16 bytes are the tag. So 36 bytes are one short of a full header and no
// vault file at all, while 37 bytes pass the format checks and fail only at decryption. The
// version_2 row has a password that would not open the container, yet the version is what gets
// reported. Any damage behind the version reads as a wrong password.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenVault,
    ::testing::Values(
        OpenCase{"right_password", [] { return Sealed::get(); }, "correct horse", "ok"},
        OpenCase{"bytes_36_with_magic", [] { return magic_then(36, 1); }, "correct horse", "Vault: Not a valid vault file"},
        OpenCase{"bytes_37_without_tag", [] { return magic_then(37, 1); }, "correct horse", "Vault: Wrong master password"},
        OpenCase{"other_magic", [] { Bytes b = Sealed::get(); b[0] = 'X'; return b; }, "correct horse",
                 "Vault: Not a valid vault file"},
        OpenCase{"empty", [] { return Bytes{}; }, "correct horse", "Vault: Not a valid vault file"},
        OpenCase{"version_2", [] { return with_version(2); }, "anything", "Vault: Unsupported vault version: 2"},
        OpenCase{"version_0", [] { return with_version(0); }, "correct horse", "Vault: Unsupported vault version: 0"},
        OpenCase{"flipped_salt", [] { return flipped(9); }, "correct horse", "Vault: Wrong master password"},
        OpenCase{"flipped_nonce", [] { return flipped(30); }, "correct horse", "Vault: Wrong master password"},
        OpenCase{"flipped_ciphertext", [] { return flipped(40); }, "correct horse", "Vault: Wrong master password"},
        OpenCase{"flipped_tag", [] { return flipped(Sealed::get().size() - 1); }, "correct horse",
                 "Vault: Wrong master password"},
        OpenCase{"wrong_password", [] { return Sealed::get(); }, "correct horsE", "Vault: Wrong master password"}),
    [](const auto& info) { return info.param.name; });

// The password is the right one, so the version is the only thing that can be refused here.
TEST(Container, VersionIsRefusedBeforeAnyDerivation) {
  Bytes b = with_version(2);
  // The clock starts after with_version has returned: if this test is the first to use the shared
  // container, sealing it derives a key, and that time must not count.
  auto start = std::chrono::steady_clock::now();
  auto r = open_vault(b, "correct horse");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(display(r), "Vault: Unsupported vault version: 2");
  // A derivation takes hundreds of milliseconds.
  EXPECT_LT(took, std::chrono::milliseconds(100));
}

// One derived key seals twice. The salt travels with the key into both containers, so only what is
// drawn per sealing may differ between them.
TEST(Container, LayoutAndSealingWithOneKey) {
  auto key = derive_vault_key("pw", salt_of("ABCDEFGHIJKLMNOP"));
  ASSERT_TRUE(key);
  // The members are deliberately out of order at both levels. The sealed text has to be the
  // compact form with sorted keys, which is what the expected length below is measured from.
  Json doc = Json::parse(R"({"b":1,"a":{"d":[],"c":"x"}})");
  auto one = seal_vault(doc, *key);
  auto two = seal_vault(doc, *key);
  ASSERT_TRUE(one && two);
  std::string compact = R"({"a":{"c":"x","d":[]},"b":1})";
  // 53 is 8 magic + 1 version + 16 salt + 12 nonce + 16 tag, and the ciphertext is as long as its
  // plaintext. The compact text has 28 characters, so the container has 81 bytes. This is an
  // ASSERT because the lines below read at fixed offsets.
  ASSERT_EQ(one->size(), 53 + compact.size());
  EXPECT_EQ(as_chars(std::span(*one).first(8)), "ZARVAULT");
  EXPECT_EQ((*one)[8], 1);
  EXPECT_EQ(as_chars(std::span(*one).subspan(9, 16)), "ABCDEFGHIJKLMNOP");
  // Same magic, version and salt; a fresh nonce and so a different ciphertext.
  EXPECT_TRUE(std::equal(one->begin(), one->begin() + 25, two->begin()));
  EXPECT_FALSE(std::equal(one->begin() + 25, one->begin() + 37, two->begin() + 25));
  EXPECT_FALSE(std::equal(one->begin() + 37, one->end(), two->begin() + 37));
}

// The same password twice must still give two salts, and with them two keys. Opening hands back
// the key together with the salt found in the container, which is all that seal_vault needs to
// seal again without another derivation.
TEST(Container, SealingWithAPasswordDrawsANewSalt) {
  auto one = seal_vault_with_password(Json::object(), "pw");
  auto two = seal_vault_with_password(Json::object(), "pw");
  ASSERT_TRUE(one && two);
  EXPECT_FALSE(std::equal(one->begin() + 9, one->begin() + 25, two->begin() + 9));
  auto back = open_vault(*one, "pw");
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->document, Json::object());
  EXPECT_TRUE(std::equal(back->key.salt.begin(), back->key.salt.end(), one->begin() + 9));
}

// An empty password goes through sealing and opening like any other. The single space at the end
// shows that a blank password is neither trimmed nor treated as empty.
TEST(Container, EmptyPasswordIsAPassword) {
  auto sealed = seal_vault_with_password(Json{{"k", "v"}}, "");
  ASSERT_TRUE(sealed);
  auto back = open_vault(*sealed, "");
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->document, (Json{{"k", "v"}}));
  EXPECT_EQ(display(open_vault(*sealed, " ")), "Vault: Wrong master password");
}

// Bytes that are no container, a wrong password and an unsupported version, which open_vault tells
// apart, all come out as this one sentence. On success the caller gets the bare document, without
// the key.
TEST(Container, RemoteVaultFailuresAreOneTaggedSentence) {
  const std::string mismatch =
      "Vault: remote-password-mismatch: The vault on the sync server cannot be decrypted with this master password. "
      "It was most likely re-encrypted on another device.";
  auto junk = as_bytes("not a container at all, just some text");
  auto r = open_remote_vault(junk, "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), mismatch);
  auto wrong = open_remote_vault(Sealed::get(), "nope");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), mismatch);
  auto v2 = with_version(2);
  EXPECT_EQ(open_remote_vault(v2, "correct horse").error().display(), mismatch);
  auto right = open_remote_vault(Sealed::get(), "correct horse");
  ASSERT_TRUE(right);
  EXPECT_EQ((*right)["sessions"][0]["id"], "s1");
}

// Keys equal the argon2 tool's for the same password and salt.
struct KeyCase {
  std::string name;
  std::string password;
  // Must be 16 bytes long, not 16 characters: salt_of checks the length, and the tool gets the
  // same text.
  std::string salt;
};
class DerivedKey : public ::testing::TestWithParam<KeyCase> {};
TEST_P(DerivedKey, EqualsTheArgon2Tool) {
  const auto& c = GetParam();
  auto key = derive_vault_key(c.password, salt_of(c.salt));
  ASSERT_TRUE(key);
  EXPECT_EQ(to_hex(key->key), test::argon2_tool_key(c.password, c.salt));
}
// The utf8_untouched row has spaces at both ends, non-ASCII letters and a control byte in the
// salt. Its key matches only if password and salt reach the derivation byte for byte, with no
// trimming. Its salt is 3 escaped bytes and 13 letters or dashes, 16 in all.
INSTANTIATE_TEST_SUITE_P(
    Tool, DerivedKey,
    ::testing::Values(KeyCase{"ascii", "correct horse battery staple", "saltsaltsaltsalt"},
                      KeyCase{"utf8_untouched", "  p\xC3\xA4ssw\xC3\xB6rd \xF0\x9F\x94\x91 ", "\xC3\xA4\x01" "salt-wx-bytes"},
                      KeyCase{"longest_the_tool_reads", std::string(127, 'x'), "0123456789ABCDEF"}),
    [](const auto& info) { return info.param.name; });

// Our key is first compared with the argon2 tool's. The Python side is handed that key in hex, not
// the password, so a later failure points at the container format and not at the derivation.
TEST(Container, PythonReaderOpensOursAndWeOpenItsContainers) {
  test::TempDir dir("halvaran-vault-py");
  const std::string password = "h\xC3\xA9llo world";
  const std::string salt = "python-salt-0001";
  auto key = derive_vault_key(password, salt_of(salt));
  ASSERT_TRUE(key);
  std::string key_hex = test::argon2_tool_key(password, salt);
  ASSERT_EQ(to_hex(key->key), key_hex);

  // Members in byte order at every depth, compact, UTF-8 kept.
  Json doc = Json::parse(R"({"zeta":{"y":2,"x":[{"b":1,"a":"\u00e9"}]},"Alpha":null,"alpha":true})");
  auto ours = seal_vault(doc, *key);
  ASSERT_TRUE(ours);
  test::write_text_file(dir / "ours.enc", std::string(as_chars(*ours)));
  EXPECT_EQ(test::python_open(key_hex, dir / "ours.enc"),
            "{\"Alpha\":null,\"alpha\":true,\"zeta\":{\"x\":[{\"a\":\"\xC3\xA9\",\"b\":1}],\"y\":2}}");

  // Its containers open with open_vault; white space may follow the value, nothing else.
  struct Case {
    std::string plaintext;
    std::string expected;
  };
  // Each plaintext is sealed correctly, so decryption succeeds and only the JSON reader can
  // object. That is why the failures are of kind Json and not the wrong-password error.
  for (const Case& c : {Case{" {\"b\":1,\"a\":[1,2]} \t\r\n", "ok"},
                        Case{"{\"a\":1} x", "JSON error"},
                        Case{"{\"a\":1}{}", "JSON error"}}) {
    test::python_seal(key_hex, salt, c.plaintext, dir / "theirs.enc");
    auto bytes = test::file_bytes(dir / "theirs.enc");
    auto opened = open_vault(bytes, password);
    // Any expectation other than "ok" is just a label: the branch below checks the kind of the
    // error, not its text.
    if (c.expected == "ok") {
      ASSERT_TRUE(opened) << opened.error().display();
      EXPECT_EQ(opened->document.dump(), R"({"a":[1,2],"b":1})");
    } else {
      ASSERT_FALSE(opened) << c.plaintext;
      EXPECT_EQ(opened.error().kind(), AppError::Kind::Json) << opened.error().display();
    }
  }
}

// Opened for a command's answer, a container gives what converting the Json gives, members
// in byte order whatever order another writer put them in, and fails exactly as open_vault.
TEST(Container, AnswerFormIsTheConvertedDocument) {
  test::TempDir dir("halvaran-vault-py");
  const std::string password = "answer password";
  const std::string salt = "answer-salt-0001";
  auto key = derive_vault_key(password, salt_of(salt));
  ASSERT_TRUE(key);
  const std::string key_hex = to_hex(key->key);
  // The third text repeats "a" at the top and "id" inside an array, so both openers have to settle
  // duplicate members the same way. The last two are broken JSON, one by trailing text and one by
  // an unquoted value.
  const std::string plaintexts[] = {
      R"({"a":[{"x":"text","y":null}],"b":{"c":1}})",
      R"( {"z":{"y":2,"x":[{"b":1,"a":"é"}]},"Alpha":null,"alpha":true} )",
      R"({"a":1,"s":[{"id":"x","id":"y"}],"a":2})",
      R"({"a":1} x)",
      R"({"password": hunter2secret})",
  };
  for (const auto& plaintext : plaintexts) {
    test::python_seal(key_hex, salt, plaintext, dir / "theirs.enc");
    auto bytes = test::file_bytes(dir / "theirs.enc");
    auto as_json = open_vault(bytes, password);
    auto as_answer = open_vault_answer(bytes, password);
    // Once the two are known to agree on success or failure, looking at as_json alone is enough to
    // decide for both.
    ASSERT_EQ(as_answer.has_value(), as_json.has_value()) << plaintext;
    if (!as_json) {
      EXPECT_EQ(as_answer.error().display(), as_json.error().display()) << plaintext;
      continue;
    }
    // The document is moved out of as_json here, so nothing below may read it again. The key
    // checks that follow use as_answer only.
    EXPECT_TRUE(test::same_json(as_answer->document, to_ordered(std::move(as_json->document)))) << plaintext;
    EXPECT_EQ(as_answer->key.key, key->key);
    EXPECT_EQ(as_answer->key.salt, key->salt);
  }
}

// The broken value is a word without quotes, the very token a JSON parser tends to repeat in its
// message.
TEST(Container, ReaderComplaintsQuoteNoVaultText) {
  test::TempDir dir("halvaran-vault-py");
  const std::string salt = "quote-salt-00001";
  std::string key_hex = test::argon2_tool_key("pw-for-quotes", salt);
  test::python_seal(key_hex, salt, "{\"password\": hunter2secret}", dir / "bad.enc");
  auto bytes = test::file_bytes(dir / "bad.enc");
  auto opened = open_vault(bytes, "pw-for-quotes");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), AppError::Kind::Json);
  // Looking for the first letters only also catches a message that quotes a shortened piece of the
  // word. The position must still be there, so that the error remains of use.
  EXPECT_EQ(opened.error().display().find("hunter"), std::string::npos) << opened.error().display();
  EXPECT_NE(opened.error().display().find("line 1"), std::string::npos) << opened.error().display();
}

}  // namespace
}  // namespace hv
