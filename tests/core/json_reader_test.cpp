/*
 * Checks how JSON text becomes values and how values become records, down to the exact error
 * sentences. Text goes first to a quick reader, which gives up on whatever it does not take;
 * jr::parse then gives the full parser's answer, apart from its own nesting limit. The sorted
 * variants build an OrderedJson with members in byte order. Record reading and Args work on the
 * parsed value, and Args wraps the reader's sentence with the key and command.
 */
#include <gtest/gtest.h>

#include "lib/dispatch.h"
#include "lib/json_quick.h"
#include "lib/json_reader.h"
#include "lib/json_secure.h"
#include "support/json_same.h"

namespace hv {
namespace {

// A small record with one field of each kind: required, defaulted and optional.
struct Hop {
  std::string host;
  std::uint16_t port = 22;
  std::optional<std::string> password;
};

Expected<Hop, std::string> read_hop(const Json& v, jr::RecordRules rules = {.name = "JumpHost"}) {
  // The order of this list matters twice: it is the order of the elements when a record is given
  // as an array, and the order of the names in the unknown-field error. The password needs no
  // has_default, since an optional field may be absent.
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
  // The three rule sets differ in one respect each from what a case needs: lenient ignores unknown
  // and repeated keys and accepts the array form, strict refuses the first two, and object_only
  // refuses the array.
  const jr::RecordRules lenient{.name = "JumpHost"};
  const jr::RecordRules strict{.name = "JumpHost", .refuse_unknown = true, .refuse_duplicates = true};
  const jr::RecordRules object_only{.name = "JumpHost", .allow_array = false};
  // A default stands in for an absent key, not for a null: port null is refused while password
  // null reads as empty. The array form has no defaults either, so ["h"] fails with length 1.
  // 65536 is one above the largest u16, and 30.0 is refused for its type although its value is
  // whole.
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
    // The repeated keys must survive parsing, or the strict rules would have nothing to refuse.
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
  // Parsed without keeping duplicates, so b has already replaced a before the record is read. The
  // port comes from the initializer in Hop.
  auto r = read_hop(*jr::parse(R"({"host":"a","host":"b"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->host, "b");
  EXPECT_EQ(r->port, 22);
  EXPECT_FALSE(r->password);
}

TEST(JsonReader, SignedIntegersBuiltInCodeReadAsUnsignedWhenInRange) {
  // A Json made from an int holds a signed integer, while the parser stores 22 as unsigned. Both
  // kinds have to pass the same range check.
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

// The innermost empty array counts as a level: nested(2) is [[]].
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// What the quick reader takes it reads as nlohmann's own parser does: the same types
// (unsigned, signed, float), texts, last value of a repeated key.
TEST(JsonQuick, TakesWellFormedTextAsTheFullParserReadsIt) {
  const std::string cases[] = {
      "null",
      " \t\r\n42 \n",
      R"("top")",
      "{}",
      "[[],[{}],{\"a\":[]}]",
      R"({"b":1,"a":[true,false,null],"c":{"z":"y","x":""}})",
      " { \"a\" :\t1 ,\r\n \"b\":{}, \"a\" : [2] } ",
      R"(["\"\\\/\b\f\n\r\t","a\nb\\c","\\"])",
      R"(["\u0041\u00e9\u20AC\ud83d\ude00\uDBFF\uDFFF","\u0000x","\u001f"])",
      "[\"caf\xc3\xa9 \xe2\x82\xac \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\"]",
      "[0,-0,7,-7,18446744073709551615,-9223372036854775808,9223372036854775807]",
      "[1.5,-0.0,0.0,1e2,1E+2,1e-2,2.5E-3,5e-324,1.7976931348623157e308,-123.456e7]",
      R"({"\u00e9":1,"e\u0301":2,"":3})",
      nested(jr::kMaxNesting),
  };
  for (const auto& text : cases) {
    auto quick = jr::quick_parse(text);
    ASSERT_TRUE(quick) << text;
    Json full = Json::parse(text);
    EXPECT_TRUE(test::same_json(*quick, full)) << text << "\n" << quick->dump() << "\n" << full.dump();
    auto parsed = jr::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_TRUE(test::same_json(*parsed, full)) << text;
  }
}

// Everything else goes to the full parser, whose answer (value or error text) is the one
// jr::parse gives.
TEST(JsonQuick, LeavesEverythingElseToTheFullParser) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: the full parser reads it
  };
  // An empty error means the sentence is taken from the full parser below, and a text means
  // jr::parse has its own. The object row is one level too deep: one object, one array and
  // kMaxNesting - 1 more. The last row passes its length, 7, because a plain literal would end at
  // the zero byte.
  const Case cases[] = {
      {"\xEF\xBB\xBF{\"a\":1}", nullptr},      // byte order mark
      {"[18446744073709551616]", nullptr},     // past u64: a float
      {"[-9223372036854775809]", nullptr},     // past i64: a float
      {"[1e-400]", nullptr},                   // below the smallest double: 0.0
      {"[1e400]", ""},                         // past double: refused
      {nested(jr::kMaxNesting + 1), "recursion limit exceeded"},
      {"{\"a\":[" + nested(jr::kMaxNesting - 1) + "]}", "recursion limit exceeded"},
      {"", ""},
      {"   ", ""},
      {"[01]", ""},
      {"[1.]", ""},
      {"[.5]", ""},
      {"[-]", ""},
      {"[1e]", ""},
      {"[+1]", ""},
      {"[0x10]", ""},
      {"[NaN]", ""},
      {"[tru]", ""},
      {"[nul", ""},
      {"[1,]", ""},
      {"{\"a\":1,}", ""},
      {"{\"a\" 1}", ""},
      {"{a:1}", ""},
      {"{1:1}", ""},
      {"[1] x", ""},
      {"[1][2]", ""},
      {"\"abc", ""},
      {"\"a\\\"", ""},
      {"\"a\x01\"", ""},
      {"\"a\tb\"", ""},
      {"\"\\x\"", ""},
      {"\"\\u12\"", ""},
      {"\"\\u12g4\"", ""},
      {"\"\\ud800\"", ""},
      {"\"\\ud800x\"", ""},
      {"\"\\ud800\\u0041\"", ""},
      {"\"\\udc00\"", ""},
      {"\"\\\xc3\xa9\"", ""},
      {"\"\x80\"", ""},
      {"\"\xc0\x80\"", ""},            // overlong
      {"\"\xc3\"", ""},                // cut short
      {"\"\xc3x\"", ""},
      {"\"\xe0\x9f\xbf\"", ""},        // overlong
      {"\"\xed\xa0\x80\"", ""},        // a surrogate
      {"\"\xf0\x8f\xbf\xbf\"", ""},    // overlong
      {"\"\xf4\x90\x80\x80\"", ""},    // past U+10FFFF
      {"\"\xf5\x80\x80\x80\"", ""},
      {"\"\xff\"", ""},
      {std::string("[1,\0 2]", 7), ""},
  };
  for (const auto& c : cases) {
    // The quick reader must decline the first rows too, although they are readable, since their
    // values are left to the full parser to decide.
    EXPECT_FALSE(jr::quick_parse(c.text)) << c.text;
    auto parsed = jr::parse(c.text);
    if (!c.error) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_TRUE(test::same_json(*parsed, Json::parse(c.text))) << c.text;
      continue;
    }
    ASSERT_FALSE(parsed) << c.text;
    if (*c.error) {
      EXPECT_EQ(parsed.error(), c.error) << c.text;
      continue;
    }
    // The full parser's own sentence, as jr::parse has always given it.
    std::string expected;
    try {
      Json unexpected_value = Json::parse(c.text);
      // Reached when the full parser accepts a text listed as bad; expected then stays empty and
      // the check after the catch fails as well.
      ADD_FAILURE() << c.text << " reads as " << unexpected_value.dump();
    } catch (const Json::exception& e) {
      // The base class is caught because 1e400 throws out_of_range, not parse_error. The message
      // starts with a bracketed exception name, and the cut after "] " leaves the sentence that
      // jr::parse reports.
      expected = e.what();
      expected = expected.substr(expected.find("] ") + 2);
    }
    EXPECT_FALSE(expected.empty()) << c.text;
    EXPECT_EQ(parsed.error(), expected) << c.text;
  }
}

// Whatever our writers produce, every kind of value included, takes the quick way.
TEST(JsonQuick, TakesWhatOurWritersWrite) {
  // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
  // fit a long long before the minus applies.
  Json doc = {{"sessions", {{{"id", "s-1"}, {"port", 22}, {"notes", "line one\nline \"two\"\t\\ \x01\x1f caf\xc3\xa9 \xf0\x9f\x98\x80"}}}},
              {"numbers", {0, -1, 18446744073709551615ull, -9223372036854775807ll - 1, 0.1, -2.5e-300, 1e300, -0.0}},
              {"flags", {true, false, nullptr}},
              {"empty", {{"object", Json::object()}, {"array", Json::array()}, {"text", ""}}},
              {"zeta", 1},
              {"Alpha", 2}};
  auto secure = dump_secure(doc);
  ASSERT_TRUE(secure);
  // Four ways of writing the same document: compact, indented, from the ordered form and through
  // dump_secure.
  for (const auto& text : {doc.dump(), doc.dump(2), OrderedJson(doc).dump(), std::string(secure->begin(), secure->end())}) {
    auto quick = jr::quick_parse(text);
    ASSERT_TRUE(quick) << text;
    // The comparison is with the parsed text, not with doc: numbers such as 22 were built as
    // signed integers there and read back as unsigned.
    EXPECT_TRUE(test::same_json(*quick, Json::parse(text))) << text;
    // The sorted reader can take each of these because Json keeps its members in byte order, Alpha
    // before empty, and the ordered copy is made in that order.
    auto sorted = jr::quick_parse_sorted(text);
    ASSERT_TRUE(sorted) << text;
    EXPECT_TRUE(test::same_json(*sorted, to_ordered(Json::parse(text)))) << text;
  }
  EXPECT_EQ(jr::quick_parse(doc.dump())->dump(), doc.dump());
}

// The answer form of a document is what converting its Json gives, members in byte order,
// whatever order the text lists them in; only text already in that order is read straight
// into it, and a text the reader refuses fails with the reader's own sentence.
TEST(JsonQuick, SortedReadGivesWhatConvertingTheJsonGives) {
  struct Case {
    std::string text;
    bool straight;  // read without building the Json first
  };
  const Case cases[] = {
      {"null", true},
      {R"({"a":1,"b":[{"x":"t","y":null}],"c":{}})", true},
      {R"( { "A" : 1 , "B":2, "a" : 3 } )", true},
      {"{\"\":0,\"\\u00e9\":1,\"caf\xc3\xa9\":2,\"e\\u0301\":3,\"\xe2\x82\xac\":4}", false},
      {"{\"e\":1,\"\xc3\xa9\":2,\"\xf0\x9f\x98\x80\":3}", true},
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a":[{"z":1,"y":{"q":0,"p":[true]}}],"b":0})", false},
      {R"([{"a":1},{"b":2,"a":3}])", false},
      {"{\"a\":[" + nested(jr::kMaxNesting - 2) + "]}", true},
  };
  for (const auto& c : cases) {
    OrderedJson converted = to_ordered(Json::parse(c.text));
    EXPECT_EQ(jr::quick_parse_sorted(c.text).has_value(), c.straight) << c.text;
    auto sorted = jr::parse_sorted(c.text);
    // Out-of-order text must still succeed here, with the same result as the conversion.
    ASSERT_TRUE(sorted) << c.text << ": " << sorted.error();
    EXPECT_TRUE(test::same_json(*sorted, converted)) << c.text << "\n" << sorted->dump() << "\n" << converted.dump();
  }
  const std::string refused[] = {"{\"a\":1} x", "{\"a\":1,\"b\":}", "[1e400]", nested(jr::kMaxNesting + 1)};
  for (const auto& text : refused) {
    auto sorted = jr::parse_sorted(text);
    ASSERT_FALSE(sorted) << text;
    // Whichever way the text was tried, the caller gets the sentence that plain parsing gives.
    EXPECT_EQ(sorted.error(), jr::parse(text).error()) << text;
  }
}

TEST(JsonQuick, ToOrderedKeepsTheSortedOrderAndMovesTheTexts) {
  Json doc = Json::parse(R"({"b":{"y":[1,-2,3.5,"t",null,true],"x":"long text, longer than any short string"},"a":""})");
  // The conversion empties its source, so it works on a copy and doc stays whole for the
  // comparisons.
  Json copy = doc;
  OrderedJson moved = to_ordered(std::move(copy));
  EXPECT_TRUE(test::same_json(moved, OrderedJson(doc)));
  EXPECT_EQ(moved.dump(), doc.dump());
  EXPECT_EQ(moved.begin().key(), "a");
  // Nothing of the texts is left in the source.
  std::size_t text_left = 0;
  // The moved-from value is walked on purpose, with a list of pending nodes in place of recursion,
  // to add up the length of the texts still in it.
  std::vector<const Json*> pending{&copy};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) text_left += v->get_ref<const std::string&>().size();
    // The guard keeps the walk finite: iterating over a nlohmann scalar yields the scalar itself,
    // so a number would be queued again without end.
    if (v->is_structured())
      for (const auto& item : *v) pending.push_back(&item);
  }
  EXPECT_EQ(text_left, 0u);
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
  // A missing key is no error for an optional type. The check is that the read succeeded, not that
  // it holds a value.
  EXPECT_TRUE(args.get<std::optional<std::string>>("kind"));

  // The last argument marks a call that came with a bytes payload. No key can be looked up then,
  // and the sentence says so instead of calling the key missing.
  Args bytes("sessions_export", Json(), true);
  EXPECT_EQ(bytes.get<std::string>("targetPath").error(),
            "invalid args `targetPath` for command `sessions_export`: command sessions_export expected a value "
            "for key targetPath but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace hv
