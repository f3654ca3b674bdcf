#include <gtest/gtest.h>

#include "lib/dispatch.h"
#include "lib/json_reader.h"

namespace hv {
namespace {

struct Hop {
  std::string host;
  std::uint16_t port = 22;
  std::optional<std::string> password;
};

Expected<Hop, std::string> read_hop(const Json& v, jr::RecordRules rules = {.name = "JumpHost"}) {
  static const std::array<jr::Field<Hop>, 3> fields{
      jr::field("host", &Hop::host),
      jr::field("port", &Hop::port, /*has_default=*/true),
      jr::field("password", &Hop::password),
  };
  return jr::read_record<Hop>(v, rules, fields);
}

struct ReaderCase {
  const char* json;
  jr::RecordRules rules;
  const char* error;  // nullptr: read succeeds
};

TEST(JsonReader, RecordRules) {
  const jr::RecordRules lenient{.name = "JumpHost"};
  const jr::RecordRules strict{.name = "JumpHost", .refuse_unknown = true, .refuse_duplicates = true};
  const jr::RecordRules object_only{.name = "JumpHost", .allow_array = false};
  const ReaderCase cases[] = {
      {R"({"host":"h"})", lenient, nullptr},
      {R"({"host":"h","other":[1,{"x":null}]})", lenient, nullptr},
      {R"({"host":"h","other":1})", strict, "unknown field `other`, expected one of `host`, `port`, `password`"},
      {R"({"port":22})", lenient, "missing field `host`"},
      {R"({"host":"h","port":"22"})", lenient, "invalid type: string \"22\", expected u16"},
      {R"({"host":"h","port":65536})", lenient, "invalid value: integer `65536`, expected u16"},
      {R"({"host":"h","port":-1})", lenient, "invalid value: integer `-1`, expected u16"},
      {R"({"host":"h","port":30.0})", lenient, "invalid type: floating point `30.0`, expected u16"},
      {R"({"host":"h","port":null})", lenient, "invalid type: null, expected u16"},
      {R"({"host":"h","password":null})", lenient, nullptr},
      {R"({"host":"h","password":5})", lenient, "invalid type: integer `5`, expected a string"},
      {R"({"host":"a","host":"b"})", lenient, nullptr},
      {R"({"host":"a","host":"b"})", strict, "duplicate field `host`"},
      {R"(["h", 2200, "pw"])", lenient, nullptr},
      {R"(["h"])", lenient, "invalid length 1, expected struct JumpHost with 3 elements"},
      {R"(["h", 1, null, 4])", lenient, "invalid length 4, expected fewer elements in array"},
      {R"(["h", 1, null])", object_only, "invalid type: sequence, expected struct JumpHost"},
      {R"("h")", lenient, "invalid type: string \"h\", expected struct JumpHost"},
      {R"(true)", lenient, "invalid type: boolean `true`, expected struct JumpHost"},
      {R"(null)", lenient, "invalid type: null, expected struct JumpHost"},
  };
  for (const auto& c : cases) {
    auto parsed = jr::parse(c.json, /*keep_duplicates=*/true);
    ASSERT_TRUE(parsed) << c.json;
    auto r = read_hop(*parsed, c.rules);
    if (c.error) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    } else {
      EXPECT_TRUE(r) << c.json << ": " << (r ? "" : r.error());
    }
  }
}

TEST(JsonReader, RepeatedKeyKeepsLastValueAndDefaultsFillIn) {
  auto r = read_hop(*jr::parse(R"({"host":"a","host":"b"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->host, "b");
  EXPECT_EQ(r->port, 22);
  EXPECT_FALSE(r->password);
}

TEST(JsonReader, SignedIntegersBuiltInCodeReadAsUnsignedWhenInRange) {
  EXPECT_EQ(jr::read<std::uint16_t>(Json(22)).value(), 22);
  EXPECT_EQ(jr::read<std::uint16_t>(Json(-1)).error(), "invalid value: integer `-1`, expected u16");
  EXPECT_EQ(jr::read<std::uint16_t>(Json(70000)).error(), "invalid value: integer `70000`, expected u16");
}

TEST(JsonReader, ParseRefusesDeepNesting) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = jr::parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "recursion limit exceeded");
  EXPECT_TRUE(jr::parse(std::string(100, '[') + std::string(100, ']')));
}

// Argument errors name the key and the command around the reader's own sentence.
TEST(JsonReader, ArgumentErrorTexts) {
  Args args("ssh_trust_host_key", Json{{"host", "h"}, {"port", "22"}}, false);
  auto port = args.get<std::uint16_t>("port");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error(),
            "invalid args `port` for command `ssh_trust_host_key`: invalid type: string \"22\", expected u16");
  auto fp = args.get<std::string>("fingerprint");
  EXPECT_EQ(fp.error(),
            "invalid args `fingerprint` for command `ssh_trust_host_key`: command ssh_trust_host_key missing "
            "required key fingerprint");
  EXPECT_TRUE(args.get<std::optional<std::string>>("kind"));

  Args bytes("sessions_export", Json(), true);
  EXPECT_EQ(bytes.get<std::string>("targetPath").error(),
            "invalid args `targetPath` for command `sessions_export`: command sessions_export expected a value "
            "for key targetPath but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace hv
