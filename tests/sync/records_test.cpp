// The sync settings records: what their readers accept and refuse, and the exact text of
// the two written forms.
#include <gtest/gtest.h>

#include "lib/json_reader.h"
#include "sync_config/sync_records.h"

namespace hv {
namespace {

// The readers get only the Json value, so whatever they report about a repeated key has to survive
// the parse. A text that does not parse is recorded as a failure and replaced by null, because
// ASSERT macros cannot be used in a function that returns a value.
Json parse_marked(std::string_view text) {
  auto j = jr::parse(text, true);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

struct ReadCase {
  const char* name;
  const char* json;
  const char* error;  // empty: the record reads
};

class SyncConnectionReader : public ::testing::TestWithParam<ReadCase> {};

// The refusal branch uses ASSERT so that error() is not read from a result that succeeded. In the
// other branch gtest evaluates the streamed r.error() only if the expectation fails.
TEST_P(SyncConnectionReader, AcceptsOrRefuses) {
  const ReadCase& c = GetParam();
  auto r = read_sync_connection(parse_marked(c.json));
  if (std::string_view(c.error).empty()) {
    EXPECT_TRUE(r) << r.error();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// The cases sit on both sides of each limit: port 65535 reads and 65536 does not, and lastSyncedAt
// may be negative but must fit 64 signed bits. 1e3 is refused although it is a whole number,
// because its notation makes it floating point. Null stands for absent in `bucket` but is a type
// error for `username` and `autoSync`. A record may also be an array of two to nine elements, with
// different messages for too short and too long.
INSTANTIATE_TEST_SUITE_P(
    EdgeList, SyncConnectionReader,
    ::testing::Values(
        ReadCase{"ProviderAndEndpointOnly", R"({"provider":"s3","endpoint":"https://x"})", ""},
        ReadCase{"MissingEndpoint", R"({"provider":"s3"})", "missing field `endpoint`"},
        ReadCase{"MissingProviderCheckedFirst", R"({"username":"u"})", "missing field `provider`"},
        ReadCase{"RepeatedPort", R"({"provider":"s","endpoint":"e","port":1,"port":2})", "duplicate field `port`"},
        ReadCase{"PortTooLarge", R"({"provider":"s","endpoint":"e","port":65536})",
                 "invalid value: integer `65536`, expected u16"},
        ReadCase{"PortNegative", R"({"provider":"s","endpoint":"e","port":-1})",
                 "invalid value: integer `-1`, expected u16"},
        ReadCase{"PortLargest", R"({"provider":"s","endpoint":"e","port":65535})", ""},
        ReadCase{"PortZero", R"({"provider":"s","endpoint":"e","port":0})", ""},
        ReadCase{"UsernameNull", R"({"provider":"s","endpoint":"e","username":null})",
                 "invalid type: null, expected a string"},
        ReadCase{"BucketNull", R"({"provider":"s","endpoint":"e","bucket":null})", ""},
        ReadCase{"AutoSyncNull", R"({"provider":"s","endpoint":"e","autoSync":null})",
                 "invalid type: null, expected a boolean"},
        ReadCase{"CapitalProviderIsUnknown", R"({"Provider":"s","endpoint":"e"})", "missing field `provider`"},
        ReadCase{"UnknownKeysSkipped", R"({"provider":"s","endpoint":"e","extra":{"deep":[1,2]},"password":"p"})", ""},
        ReadCase{"LastSyncedNegative", R"({"provider":"s","endpoint":"e","lastSyncedAt":-5})", ""},
        ReadCase{"LastSyncedLargest", R"({"provider":"s","endpoint":"e","lastSyncedAt":9223372036854775807})", ""},
        ReadCase{"LastSyncedAboveRange", R"({"provider":"s","endpoint":"e","lastSyncedAt":9223372036854775808})",
                 "invalid value: integer `9223372036854775808`, expected i64"},
        ReadCase{"LastSyncedFraction", R"({"provider":"s","endpoint":"e","lastSyncedAt":1.5})",
                 "invalid type: floating point `1.5`, expected i64"},
        ReadCase{"LastSyncedExponent", R"({"provider":"s","endpoint":"e","lastSyncedAt":1e3})",
                 "invalid type: floating point `1000.0`, expected i64"},
        ReadCase{"ArrayOfTwo", R"(["s3","https://x"])", ""},
        ReadCase{"ArrayOfNine", R"(["s3","e","u","b","r",true,5,22,"/p"])", ""},
        ReadCase{"ArrayOfOne", R"(["s3"])", "invalid length 1, expected struct SyncConnection with 9 elements"},
        ReadCase{"ArrayOfTen", R"(["s3","e","u","b","r",true,5,22,"/p",1])",
                 "invalid length 10, expected fewer elements in array"},
        ReadCase{"NotARecord", R"("s3")", "invalid type: string \"s3\", expected struct SyncConnection"}),
    [](const auto& info) { return std::string(info.param.name); });

// This plain test shares its suite name with the parameterized one, whose cases run as
// "EdgeList/SyncConnectionReader". A filter on the bare name selects only the plain tests.
TEST(SyncConnectionReader, AbsentKeysTakeTheirDefaults) {
  auto r = read_sync_connection(parse_marked(R"({"provider":"s3","endpoint":"https://x"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->username, "");
  EXPECT_FALSE(r->auto_sync);
  // These are optionals, so the line asks whether a value is present, not whether it is zero: a
  // port read as 0 would fail it.
  EXPECT_FALSE(r->bucket || r->region || r->last_synced_at || r->port || r->remote_path);
}

// An array has no keys, so position alone picks the field, and reordering the record's fields
// would change what such an array means. The null in fourth place leaves `bucket` absent and still
// uses up its position, so "r" lands in `region`.
TEST(SyncConnectionReader, ArrayFillsFieldsInOrder) {
  auto r = read_sync_connection(parse_marked(R"(["sftp","h","u",null,"r",true,-7,2222,"/v"])"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->provider, "sftp");
  EXPECT_EQ(r->endpoint, "h");
  EXPECT_EQ(r->username, "u");
  EXPECT_FALSE(r->bucket);
  EXPECT_EQ(r->region, "r");
  EXPECT_TRUE(r->auto_sync);
  EXPECT_EQ(r->last_synced_at, -7);
  EXPECT_EQ(r->port, 2222);
  EXPECT_EQ(r->remote_path, "/v");
}

// autoSync and lastSyncedAt belong to the connection record. Here they count as unknown keys and
// are skipped without an error, so the same settings object can be given to either reader.
TEST(SyncConfigReader, ReadsSecretsAndSkipsSettingsOnlyKeys) {
  auto r = read_sync_config(parse_marked(
      R"({"provider":"sftp","endpoint":"h","password":"pw","privateKey":"k","passphrase":"pp",)"
      R"("privateKeyPath":"/k","autoSync":true,"lastSyncedAt":3,"port":22})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::string_view(*r->password), "pw");
  EXPECT_EQ(std::string_view(*r->private_key), "k");
  EXPECT_EQ(std::string_view(*r->passphrase), "pp");
  EXPECT_EQ(r->private_key_path, "/k");
  EXPECT_EQ(r->port, 22);
}

// This record has 11 positions with the passphrase last, so reading "pp" back shows that the ten
// before it were consumed as expected. Twelve elements are refused. A repeated password is an
// error too, rather than the later one winning.
TEST(SyncConfigReader, ArrayLengthSentenceNamesTheRecord) {
  auto r = read_sync_config(parse_marked(R"([])"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid length 0, expected struct SyncConfig with 11 elements");
  auto full = read_sync_config(parse_marked(R"(["s3","e","u","pw","b","r",1,"/p","k","/k","pp"])"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(std::string_view(*full->passphrase), "pp");
  EXPECT_FALSE(read_sync_config(parse_marked(R"(["s3","e","u","pw","b","r",1,"/p","k","/k","pp",0])")));
  EXPECT_EQ(read_sync_config(parse_marked(R"({"provider":"s3","endpoint":"e","password":"a","password":"b"})")).error(),
            "duplicate field `password`");
}

// Nine fields and two braces make the eleven lines. Absent optionals are written as null instead
// of being left out, empty strings stay "", the indent is two spaces and no line break follows the
// last brace.
TEST(SyncConnectionWriter, IndentedFormOfAnEmptyRecordHasElevenLines) {
  SyncConnection c;
  c.provider = "none";
  auto text = sync_connection_indented(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"provider\": \"none\",\n"
            "  \"endpoint\": \"\",\n"
            "  \"username\": \"\",\n"
            "  \"bucket\": null,\n"
            "  \"region\": null,\n"
            "  \"autoSync\": false,\n"
            "  \"lastSyncedAt\": null,\n"
            "  \"port\": null,\n"
            "  \"remotePath\": null\n"
            "}");
}

TEST(SyncConnectionWriter, CompactFormKeepsDeclarationOrderAndEscapes) {
  // The values follow the field order of the record, as aggregate initialization requires. The
  // lowest 64-bit number is written as a subtraction because 9223372036854775808 does not fit a
  // signed literal before the minus applies.
  SyncConnection c{"s3", "https://h/\"q\"", "\xC3\xA9\n", "b", std::nullopt, true, -9223372036854775807LL - 1, 65535,
                   std::nullopt};
  auto text = sync_connection_compact(c);
  ASSERT_TRUE(text);
  // Quotes and the line break are escaped, while slashes and the two UTF-8 bytes C3 A9 go out
  // unchanged.
  EXPECT_EQ(*text,
            "{\"provider\":\"s3\",\"endpoint\":\"https://h/\\\"q\\\"\",\"username\":\"\xC3\xA9\\n\",\"bucket\":\"b\","
            "\"region\":null,\"autoSync\":true,\"lastSyncedAt\":-9223372036854775808,\"port\":65535,"
            "\"remotePath\":null}");
  // Reading the text back must give an equal record, which ties the writer's key names and number
  // ranges to those of the reader.
  auto back = read_sync_connection(parse_marked(*text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

}  // namespace
}  // namespace hv
