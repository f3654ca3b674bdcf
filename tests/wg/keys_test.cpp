// Key decoding and public keys, checked against wireguard-tools.
#include <gtest/gtest.h>

#include "app/application.h"
#include "fixtures/subprocess.h"
#include "lib/encoding.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "wg/config.h"
#include "wg/keys.h"
#include "wg_test_support.h"

namespace hv {
namespace {

// Runs a command with the input on its stdin. The output is trimmed because the tools end it with
// a newline, which would spoil the comparisons.
std::string wg_tool(const std::vector<std::string>& argv, const std::string& input = "") {
  test::ProcessOptions opts;
  opts.stdin_data = input;
  auto r = test::run_checked(argv, opts);
  return std::string(trim_unicode(r.out));
}

struct KeyCase {
  std::string name;
  std::string text;
  std::string error;  // empty: decodes to 32 bytes
};

// GoogleTest prints a failing parameter through this operator.
std::ostream& operator<<(std::ostream& os, const KeyCase& c) { return os << c.name; }

// The text is always valid base64, so a refusal can only be about the length.
std::string b64_of(std::size_t n) { return base64_encode(Bytes(n, 0x5a)); }

class KeyDecode : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyDecode, BytesOrSentence) {
  const auto& c = GetParam();
  auto r = decode_wg_key(c.text, "private key");
  if (c.error.empty()) {
    ASSERT_TRUE(r) << r.error().display();
    // Encoding the bytes again must give back the trimmed text, which shows that no bit was lost
    // or altered in decoding.
    EXPECT_EQ(base64_encode(Bytes(r->begin(), r->end())), std::string(trim_unicode(c.text)));
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Other);
    EXPECT_EQ(r.error().display(), c.error);
  }
}

const std::string kNotB64 = "The private key is not valid base64.";
std::string wrong_len(std::size_t n) { return fmt::format("The private key is {} bytes; a WireGuard key is 32.", n); }
const std::string kKey = test::kPriv;

// A 32-byte key takes 43 characters and one "=". The 43rd character carries four key bits and two
// spare bits that must be zero; "9" has the value 61, binary 111101, so its spare bits are 01 and
// the text is refused. Blanks are dropped around the key but not inside it; BlankInside and
// LineBreakInside keep the length at 44, so the length cannot give them away. Empty text counts as
// valid base64 of zero bytes and gets the length sentence.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyDecode,
    ::testing::Values(KeyCase{"Plain", kKey, ""}, KeyCase{"BlanksAround", " \t" + kKey + "  ", ""},
                      KeyCase{"LineBreakAround", "\r\n" + kKey + "\n", ""},
                      KeyCase{"UnicodeBlanksAround", "\u00a0" + kKey + "\u3000", ""},
                      KeyCase{"FinalPaddingMissing", kKey.substr(0, 43), kNotB64},
                      KeyCase{"ExtraPadding", kKey + "==", kNotB64},
                      KeyCase{"UrlSafeAlphabet", "-_" + kKey.substr(2), kNotB64},
                      KeyCase{"BlankInside", kKey.substr(0, 20) + " " + kKey.substr(21), kNotB64},
                      KeyCase{"LineBreakInside", kKey.substr(0, 20) + "\n" + kKey.substr(20, 23), kNotB64},
                      KeyCase{"NonZeroLeftoverBits", kKey.substr(0, 42) + "9=", kNotB64},
                      KeyCase{"ThirtyOneBytes", b64_of(31), wrong_len(31)},
                      KeyCase{"ThirtyThreeBytes", b64_of(33), wrong_len(33)},
                      KeyCase{"Empty", "", wrong_len(0)}, KeyCase{"OnlyBlanks", "   ", wrong_len(0)}),
    [](const auto& info) { return info.param.name; });

// The second argument is woven into both sentences, so callers must pass a phrase that reads well
// after "The".
TEST(WgKeys, KeyNamesInMessages) {
  EXPECT_EQ(decode_wg_key("x", "peer public key").error().display(), "The peer public key is not valid base64.");
  EXPECT_EQ(decode_wg_key(b64_of(16), "preshared key").error().display(),
            "The preshared key is 16 bytes; a WireGuard key is 32.");
}

TEST(WgKeys, PublicKeysMatchWireguardTools) {
  for (int i = 0; i < 8; ++i) {
    std::string priv = wg_tool({"wg", "genkey"});
    std::string want = wg_tool({"wg", "pubkey"}, priv + "\n");
    // Blanks and a line break around the key must not change the result, which is compared with
    // the tool's answer for the bare key.
    auto got = derive_wg_public_key(" \t" + priv + "\r\n");
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, want) << priv;
    // Base64 turns 32 bytes into 11 groups of four characters, with no newline after them.
    EXPECT_EQ(got->size(), 44u);
  }
}

TEST(WgKeys, UnclampedValuesAreClampedLikeWireguardTools) {
  for (int i = 0; i < 8; ++i) {
    Bytes raw(32);
    random_bytes(raw);
    // With these bits set, every key differs from its clamped form, whatever the random bytes
    // were. A first byte of 0x50 becomes 0x57 and clamps back to 0x50; a last byte of 0x15 becomes
    // 0xd5 and clamps to 0x55.
    raw[0] |= 0x07;   // low bits that clamping clears
    raw[31] |= 0xc0;  // top bit cleared and bit 254 set by clamping
    std::string priv = base64_encode(raw);
    std::string want = wg_tool({"wg", "pubkey"}, priv + "\n");
    auto got = derive_wg_public_key("\n" + priv + " ");
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, want) << priv;
  }
}

TEST(WgKeys, GeneratedPresharedKeysPass) {
  for (int i = 0; i < 4; ++i) {
    std::string psk = wg_tool({"wg", "genpsk"});
    // A preshared key is plain random bytes, so it needs the same 32-byte form as the other keys
    // and nothing more.
    EXPECT_TRUE(decode_wg_key(psk, "preshared key")) << psk;
    WgConfig c;
    c.private_key = secure_copy(wg_tool({"wg", "genkey"}));
    // The peer key is derived from the config's own private key. That is enough here, since the
    // check is expected to pass on well-formed keys without contacting a peer.
    c.peer_public_key = wg_tool({"wg", "pubkey"}, std::string(c.private_key.data(), c.private_key.size()) + "\n");
    c.preshared_key = secure_copy(psk);
    c.endpoint = "vpn.example.com:51820";
    c.allowed_ips = {"10.0.0.0/24"};
    auto ok = validate_wg_config(c);
    EXPECT_TRUE(ok) << ok.error().display();
  }
}

TEST(WgKeys, PublicKeyCommand) {
  Application app;
  auto shell = std::make_shared<test::RecordingShell>();
  app.set_handle(shell);
  std::string priv = wg_tool({"wg", "genkey"});
  std::string want = wg_tool({"wg", "pubkey"}, priv + "\n");
  // The bare key and the one with blanks around it must give the same answer through the command.
  for (const std::string& input : {priv, "  " + priv + "\n"}) {
    auto a = test::invoke(app, "wg_public_key", {{"privateKey", input}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    // The reply is the key itself as a JSON string, not an object around it.
    EXPECT_EQ(a.value, OrderedJson(want));
  }
  // The first 43 characters leave out the closing "=", so the decoder's sentence must reach the
  // caller unchanged.
  auto bad = test::invoke(app, "wg_public_key", {{"privateKey", priv.substr(0, 43)}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error(), "The private key is not valid base64.");
  bad = test::invoke(app, "wg_public_key", {{"privateKey", b64_of(31)}});
  EXPECT_EQ(bad.error(), "The private key is 31 bytes; a WireGuard key is 32.");
  // Without the argument the call fails before any key is decoded, so the message names the
  // argument and the command instead of describing a bad key.
  bad = test::invoke(app, "wg_public_key", Json::object());
  EXPECT_EQ(bad.error(),
            "invalid args `privateKey` for command `wg_public_key`: command wg_public_key missing required key privateKey");
}

}  // namespace
}  // namespace hv
