// Reading TunnelSpec: both forms, the optional connection id, and the sentences for what
// is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/tunnel_spec.h"

namespace hv {
namespace {

// Parses each row's JSON text and reads the result as a TunnelSpec, expecting either one fixed set
// of values or an exact error sentence. The text has to parse in every row, so a refusal is the
// reader's and not the parser's. A separate test reads arrays built in code to check the
// connection id, which the table does not compare.
struct SpecCase {
  std::string name;
  std::string json;
  std::string error;  // empty: read
};

class SpecReader : public ::testing::TestWithParam<SpecCase> {};

TEST_P(SpecReader, ReadsOrRefuses) {
  const auto& c = GetParam();
  // Keeping duplicates lets both "id" entries of KeyTwice reach the reader, which is what refuses
  // them.
  auto parsed = jr::parse(c.json, /*keep_duplicates=*/true);
  ASSERT_TRUE(parsed) << parsed.error();
  auto r = jr::read<TunnelSpec>(*parsed);
  if (c.error.empty()) {
    ASSERT_TRUE(r) << r.error();
    // Accepted rows must all spell these same values, whichever form they use; a new row with
    // other values needs its own check.
    EXPECT_EQ(r->id, "t1");
    EXPECT_EQ(r->kind, "local");
    EXPECT_EQ(r->session_id, "s");
    EXPECT_EQ(r->listen_host, "127.0.0.1");
    EXPECT_EQ(r->listen_port, 8080);
    EXPECT_EQ(r->dest_host, "db");
    EXPECT_EQ(r->dest_port, 5432);
  } else {
    // Stops before error() is asked of a result that holds a value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// The connection id may be null, absent or left off the end of an array, but six elements are too
// few, and the message still speaks of eight. An unknown key such as "extra" is ignored. 65536 is
// one past the largest 16-bit port, 65535.
INSTANTIATE_TEST_SUITE_P(
    TunnelSpec, SpecReader,
    ::testing::Values(
        SpecCase{"Object",
                 R"({"id":"t1","kind":"local","sessionId":"s","listenHost":"127.0.0.1","listenPort":8080,)"
                 R"("destHost":"db","destPort":5432,"connectionId":"c","extra":1})", ""},
        SpecCase{"ObjectNullConnection",
                 R"({"id":"t1","kind":"local","sessionId":"s","listenHost":"127.0.0.1","listenPort":8080,)"
                 R"("destHost":"db","destPort":5432,"connectionId":null})", ""},
        SpecCase{"ArrayOfEight", R"(["t1","local","s","127.0.0.1",8080,"db",5432,"c"])", ""},
        SpecCase{"ArrayOfSeven", R"(["t1","local","s","127.0.0.1",8080,"db",5432])", ""},
        SpecCase{"ArrayOfSix", R"(["t1","local","s","127.0.0.1",8080,"db"])",
                 "invalid length 6, expected struct TunnelSpec with 8 elements"},
        SpecCase{"MissingKey", R"({"id":"t1","kind":"local","sessionId":"s","listenHost":"h","listenPort":1,"destHost":"d"})",
                 "missing field `destPort`"},
        SpecCase{"PortTooLarge",
                 R"({"id":"t1","kind":"local","sessionId":"s","listenHost":"h","listenPort":65536,"destHost":"d","destPort":1})",
                 "invalid value: integer `65536`, expected u16"},
        SpecCase{"PortAsText",
                 R"({"id":"t1","kind":"local","sessionId":"s","listenHost":"h","listenPort":"80","destHost":"d","destPort":1})",
                 "invalid type: string \"80\", expected u16"},
        SpecCase{"KeyTwice",
                 R"({"id":"t1","id":"t2","kind":"local","sessionId":"s","listenHost":"h","listenPort":1,"destHost":"d","destPort":1})",
                 "duplicate field `id`"},
        SpecCase{"NotARecord", R"("tunnel")", "invalid type: string \"tunnel\", expected struct TunnelSpec"}),
    [](const auto& info) { return info.param.name; });

TEST(TunnelSpec, ConnectionIdIsOptional) {
  // An empty listen host and port 0 are accepted at this stage: reading checks types and ranges,
  // not whether the tunnel could be opened.
  auto seven = jr::read<TunnelSpec>(Json::array({"t", "remote", "s", "", 0, "d", 1}));
  ASSERT_TRUE(seven);
  EXPECT_FALSE(seven->connection_id);
  auto eight = jr::read<TunnelSpec>(Json::array({"t", "remote", "s", "", 0, "d", 1, "conn"}));
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->connection_id, std::optional<std::string>("conn"));
}

}  // namespace
}  // namespace hv
