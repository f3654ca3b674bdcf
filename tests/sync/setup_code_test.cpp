// Setup codes: round trips, the decoder's and the reader's refusals, the size and nesting
// limits, and codes checked against an independent reader and writer in Python.
#include <gtest/gtest.h>

#include "app/application.h"
#include "fixtures/subprocess.h"
#include "lib/encoding.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "sync_config/setup_code.h"

namespace hv {
namespace {

using test::invoke;

// Checks setup codes at two levels: through the application commands, where arguments and answers
// are JSON, and by calling the create and parse functions directly, where the record and the kind
// of error can be inspected. Codes for the refusal cases are mostly made here by encoding
// handwritten JSON, so that one defect at a time reaches the Base64 step, the JSON reader or the
// version check. The helpers that need exact lengths rely on three bytes becoming four characters.
// The last test exchanges codes with a python3 child process.
std::string code_of(std::string_view json) { return base64_encode(json, B64::UrlUnpadded); }

// Holds all eleven keys. ParsedSettingsMatchTheRecord compares against these values one by one, so
// a change here has to be made there too.
const char* kFull =
    R"({"v":1,"provider":"s3","endpoint":"https://s3.example","username":"AKID","bucket":"b","region":null,)"
    R"("autoSync":true,"lastSyncedAt":17,"port":null,"remotePath":null,"secret":"s3cr3t"})";

class SetupCodeCommands : public ::testing::Test {
 protected:
  void SetUp() override { app_.set_handle(shell_); }
  test::Answer parse(const std::string& code) { return invoke(app_, "sync_setup_code_parse", {{"code", code}}); }
  test::Answer create(Json config, std::string secret) {
    return invoke(app_, "sync_setup_code_create", {{"config", std::move(config)}, {"secret", std::move(secret)}});
  }
  test::TempDir tmp_{"halvaran-code"};
  std::shared_ptr<test::RecordingShell> shell_ = std::make_shared<test::RecordingShell>(tmp_ / "data", tmp_.path());
  Application app_;
};

TEST_F(SetupCodeCommands, CreateThenParseGivesTheSameSettingsAndSecret) {
  // lastSyncedAt comes before autoSync here, and bucket and region are missing. The expected text
  // below shows that the written order is fixed and that absent fields are written as null.
  Json config = {{"provider", "sftp"}, {"endpoint", "h"}, {"username", "u"}, {"port", 2222}, {"remotePath", "/v"},
                 {"lastSyncedAt", -1}, {"autoSync", false}};
  auto made = create(config, "the secret \u00e9");
  ASSERT_TRUE(made.ok) << made.error();
  std::string code = made.value.get<std::string>();
  // The URL-safe alphabet has - and _ where the standard one has + and /, and = would be padding.
  EXPECT_EQ(code.find_first_of("+/="), std::string::npos);
  // The code holds the eleven keys flat, in their written order.
  auto inner = base64_decode(code, B64::UrlUnpadded);
  ASSERT_TRUE(inner);
  EXPECT_EQ(std::string(as_chars(*inner)),
            R"({"v":1,"provider":"sftp","endpoint":"h","username":"u","bucket":null,"region":null,"autoSync":false,)"
            R"("lastSyncedAt":-1,"port":2222,"remotePath":"/v","secret":"the secret )"
            "\u00e9\"}");
  auto read = parse(code);
  ASSERT_TRUE(read.ok) << read.error();
  // The answer is an array of two: the nine settings without the version, then the secret by
  // itself.
  EXPECT_EQ(read.value.dump(),
            R"([{"provider":"sftp","endpoint":"h","username":"u","bucket":null,"region":null,"autoSync":false,)"
            R"("lastSyncedAt":-1,"port":2222,"remotePath":"/v"},"the secret )"
            "\u00e9\"]");
}

TEST_F(SetupCodeCommands, EmptySecretTravels) {
  auto made = create({{"provider", "none"}, {"endpoint", ""}}, "");
  ASSERT_TRUE(made.ok);
  auto read = parse(made.value.get<std::string>());
  ASSERT_TRUE(read.ok);
  // An empty secret is a value and comes back as one; a code with no secret key at all is refused
  // in the table below.
  EXPECT_EQ(read.value[1], "");
}

TEST_F(SetupCodeCommands, ArgumentsAreChecked) {
  EXPECT_EQ(create({{"endpoint", "e"}}, "s").error(),
            "invalid args `config` for command `sync_setup_code_create`: missing field `provider`");
  EXPECT_EQ(invoke(app_, "sync_setup_code_parse", {{"code", 5}}).error(),
            "invalid args `code` for command `sync_setup_code_parse`: invalid type: integer `5`, expected a string");
}

struct CodeCase {
  const char* name;
  std::string code;
  const char* error;  // empty: reads
};

class SetupCodeParse : public ::testing::TestWithParam<CodeCase> {};

TEST_P(SetupCodeParse, ReadsOrFailsWithItsSentence) {
  auto r = sync_setup_code_parse(GetParam().code);
  // An empty error text marks a code that must read. Otherwise both the sentence and the kind are
  // compared.
  if (std::string_view(GetParam().error).empty()) {
    EXPECT_TRUE(r) << r.error().display();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), GetParam().error);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Other);
  }
}

// The extra text must bring its own leading comma, or be empty. Doubled braces are the format
// string's way of writing a single one.
std::string with_member(std::string_view extra) {
  return code_of(fmt::format(R"({{"v":1,"provider":"p","endpoint":"e","secret":"s"{}}})", extra));
}
// The arrays sit inside the outer object, so a depth of 100 gives 101 levels in all.
std::string nested(std::size_t depth) {
  return code_of(std::string(R"({"v":1,"provider":"p","endpoint":"e","secret":"s","x":)") + std::string(depth, '[') +
                 std::string(depth, ']') + "}");
}

// A code whose length is a multiple of four, so that one more character is left over.
std::string aligned_code() {
  // These 50 bytes encode to 67 characters. One trailing space makes 51 bytes and 68 characters,
  // and the loop stops. JSON allows white space after the value, so the code still reads.
  std::string json = R"({"v":1,"provider":"p","endpoint":"e","secret":"s"})";
  while (code_of(json).size() % 4 != 0) json += ' ';
  return code_of(json);
}

// A code of exactly `chars` characters (a multiple of four).
std::string code_of_length(std::size_t chars) {
  std::string json = R"({"v":1,"provider":"p","endpoint":"e","secret":"s","pad":")";
  // The filler takes what is left after the text so far and the two closing characters. For 100
  // characters that is 75 bytes: 57 are written already, 2 close the object, and 16 are filler.
  // Below 80 characters the unsigned subtraction would wrap round.
  json += std::string(chars / 4 * 3 - json.size() - 2, 'x');
  json += "\"}";
  return code_of(json);
}

// The sentence tells how far a code got: the first means its length or Base64 was refused, the
// second that the decoded bytes were not a usable record, the third that the version was read but
// is not 1.
constexpr const char* kInvalid = "Invalid setup code.";
constexpr const char* kUnreadable = "Setup code could not be read.";
constexpr const char* kVersion = "Unknown setup code version.";

// White space is trimmed at the ends only, so a line break inside is invalid. In the
// standard-alphabet case the 0xFF byte starts a group of three and encodes to a slash. "eyJ"
// carries 18 bits for two bytes, and the two left over are 01, not zero. An empty code decodes to
// no bytes and so fails as JSON, not as Base64. Versions 0 and 2 are read and refused as unknown,
// while 256 does not count as a version at all.
INSTANTIATE_TEST_SUITE_P(
    EdgeList, SetupCodeParse,
    ::testing::Values(
        CodeCase{"Full", code_of(kFull), ""},
        CodeCase{"SpacesAround", "  " + code_of(kFull) + "\n", ""},
        CodeCase{"UnicodeSpacesAround", "\u3000" + code_of(kFull) + "\u00a0", ""},
        CodeCase{"LineBreakInside", code_of(kFull).insert(10, "\n"), kInvalid},
        CodeCase{"Padding", code_of(R"({"v":1,"provider":"p","endpoint":"e","secret":"s1"})") + "=", kInvalid},
        CodeCase{"StandardAlphabet", base64_encode(std::string("{\"v\":1,\"secret\":\"\xfb\xff\"}"), B64::StandardUnpadded),
                 kInvalid},
        CodeCase{"OneCharacterLeftOver", aligned_code() + "A", kInvalid},
        CodeCase{"NonZeroTrailingBits", "eyJ", kInvalid},
        CodeCase{"Empty", "", kUnreadable},
        CodeCase{"WhiteSpaceOnly", " \t\n", kUnreadable},
        CodeCase{"NotJson", code_of("hello"), kUnreadable},
        CodeCase{"NotAnObject", code_of(R"([1,"p","e"])"), kUnreadable},
        CodeCase{"TextAfterValue", code_of(std::string(R"({"v":1,"provider":"p","endpoint":"e","secret":"s"})") + "x"),
                 kUnreadable},
        CodeCase{"WhiteSpaceInsideJson", code_of(R"(  {"v":1,"provider":"p","endpoint":"e","secret":"s"} )"), ""},
        CodeCase{"VersionTwo", code_of(R"({"v":2,"provider":"p","endpoint":"e","secret":"s"})"), kVersion},
        CodeCase{"VersionZero", code_of(R"({"v":0,"provider":"p","endpoint":"e","secret":"s"})"), kVersion},
        CodeCase{"Version256", code_of(R"({"v":256,"provider":"p","endpoint":"e","secret":"s"})"), kUnreadable},
        CodeCase{"VersionAsText", code_of(R"({"v":"1","provider":"p","endpoint":"e","secret":"s"})"), kUnreadable},
        CodeCase{"NoVersion", code_of(R"({"provider":"p","endpoint":"e","secret":"s"})"), kUnreadable},
        CodeCase{"NoSecret", code_of(R"({"v":1,"provider":"p","endpoint":"e"})"), kUnreadable},
        CodeCase{"SecretNull", code_of(R"({"v":1,"provider":"p","endpoint":"e","secret":null})"), kUnreadable},
        CodeCase{"NoProvider", code_of(R"({"v":1,"endpoint":"e","secret":"s"})"), kUnreadable},
        CodeCase{"NoEndpoint", code_of(R"({"v":1,"provider":"p","secret":"s"})"), kUnreadable},
        CodeCase{"NoUsername", with_member(""), ""},
        CodeCase{"ExtraKeys", with_member(R"(,"extra":[1,{"a":null}])"), ""},
        CodeCase{"PortOutOfRange", with_member(R"(,"port":70000)"), kUnreadable},
        CodeCase{"RepeatedKey", with_member(R"(,"secret":"t")"), kUnreadable},
        CodeCase{"NestedWithinLimit", nested(100), ""},
        CodeCase{"NestedTooDeep", nested(5000), kUnreadable}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetupCodeLimits, TheLengthLimitSitsAtTheTrimmedCode) {
  std::string at_limit = code_of_length(kSetupCodeMaxChars);
  ASSERT_EQ(at_limit.size(), kSetupCodeMaxChars);
  // Three characters of white space go on top of a code that is exactly at the limit, so this
  // passes only when the length is measured after trimming.
  auto r = sync_setup_code_parse("  " + at_limit + "\n");
  EXPECT_TRUE(r) << r.error().display();
  // Four more is the next length the helper can build, and it is well-formed Base64, so only the
  // length can be the reason for the refusal.
  std::string over = code_of_length(kSetupCodeMaxChars + 4);
  EXPECT_EQ(sync_setup_code_parse(over).error().display(), "Invalid setup code.");
  // Over the limit by one character, however it ends, is refused before it is decoded.
  EXPECT_EQ(sync_setup_code_parse(at_limit + "A").error().display(), "Invalid setup code.");
}

TEST(SetupCodeLimits, ParsedSettingsMatchTheRecord) {
  auto r = sync_setup_code_parse(code_of(kFull));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->connection.provider, "s3");
  EXPECT_EQ(r->connection.username, "AKID");
  EXPECT_EQ(r->connection.bucket, "b");
  // A null in the code becomes an empty optional, not an empty string.
  EXPECT_FALSE(r->connection.region);
  EXPECT_TRUE(r->connection.auto_sync);
  EXPECT_EQ(r->connection.last_synced_at, 17);
  EXPECT_EQ(std::string_view(r->secret), "s3cr3t");
}

// An independent reader and writer: Python's base64 and json modules.
TEST(SetupCodeInterop, PythonReadsOurCodesAndWritesCodesWeRead) {
  // The largest 64-bit integer would change if either side passed it through a double, which is
  // exact only up to 2^53.
  SyncConnection c{"webdav", "https://dav.example/f\u00fcr/", "", std::nullopt, "r", true, 9223372036854775807LL,
                   std::nullopt, "/x"};
  // The quote, backslash and line break all need escaping in JSON.
  auto code = sync_setup_code_create(c, "p\"w\\\n\u00e9");
  ASSERT_TRUE(code);
  // Python's decoder skips characters outside its alphabet, so the script encodes the bytes again
  // and compares; that proves the code is canonical. The padding it adds is 1 for a length of 67
  // and 0 for 68. The pairs hook keeps the key order and would show a repeated key.
  const char* reader = R"PY(
import base64, json, sys
code = sys.stdin.read()
raw = base64.urlsafe_b64decode(code + "=" * (-len(code) % 4))
assert base64.urlsafe_b64encode(raw).rstrip(b"=").decode() == code
pairs = json.loads(raw, object_pairs_hook=lambda p: p)
print(json.dumps([k for k, _ in pairs]))
d = dict(pairs)
print(json.dumps(d, sort_keys=True))
)PY";
  test::ProcessOptions opts;
  opts.stdin_data = *code;
  auto out = test::run_checked({"python3", "-c", reader}, opts);
  // The script prints two lines: the key names in order, then the whole object.
  auto nl = out.out.find('\n');
  EXPECT_EQ(out.out.substr(0, nl),
            R"(["v", "provider", "endpoint", "username", "bucket", "region", "autoSync", "lastSyncedAt", "port", )"
            R"("remotePath", "secret"])");
  Json seen = Json::parse(out.out.substr(nl + 1));
  EXPECT_EQ(seen["v"], 1);
  EXPECT_EQ(seen["endpoint"], "https://dav.example/f\u00fcr/");
  EXPECT_EQ(seen["lastSyncedAt"], 9223372036854775807LL);
  EXPECT_EQ(seen["secret"], "p\"w\\\n\u00e9");
  EXPECT_TRUE(seen["bucket"].is_null());

  const char* writer = R"PY(
import base64, json
def code(d):
    return base64.urlsafe_b64encode(json.dumps(d).encode()).rstrip(b"=").decode()
base = {"provider": "sftp", "endpoint": "h\u00e9", "port": 22, "secret": "s\u00e9", "extra": [1]}
for v in (1, 2, 256):
    print(code(dict(base, v=v)))
)PY";
  auto made = test::run_checked({"python3", "-c", writer});
  std::vector<std::string> codes;
  // print ends each line with a line break, so find succeeds for each code and pos lands on the
  // next one.
  for (std::size_t pos = 0; pos < made.out.size();) {
    auto end = made.out.find('\n', pos);
    codes.push_back(made.out.substr(pos, end - pos));
    pos = end + 1;
  }
  ASSERT_EQ(codes.size(), 3u);
  auto one = sync_setup_code_parse(codes[0]);
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_EQ(one->connection.endpoint, "h\u00e9");
  EXPECT_EQ(one->connection.port, 22);
  EXPECT_EQ(std::string_view(one->secret), "s\u00e9");
  EXPECT_EQ(sync_setup_code_parse(codes[1]).error().display(), "Unknown setup code version.");
  EXPECT_EQ(sync_setup_code_parse(codes[2]).error().display(), "Setup code could not be read.");
}

}  // namespace
}  // namespace hv
