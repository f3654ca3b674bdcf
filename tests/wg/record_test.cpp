// The WgConfig record: reading it from JSON, writing it, the allowed-network readers and the
// checks, and wg_validate_config through the dispatcher.
#include <gtest/gtest.h>

#include "app/application.h"
#include "support/invoke.h"
#include "support/recording_shell.h"
#include "wg/config.h"
#include "wg_test_support.h"

namespace hv {
namespace {

using test::kPriv;
using test::kPsk;
using test::kPub;

// A JSON object of a valid record with `extra` members spliced in after the nine (or in
// place of them, for tests that build the whole object).
std::string record_json(const std::string& members) { return "{" + members + "}"; }
// The members are ready-made JSON text in a fixed order, with dns left out. `skip` drops one, so a
// test can add its own version without creating a duplicate; adding a key that was not skipped is
// how the duplicate cases are made.
std::string base_members(const std::string& skip = "") {
  std::vector<std::pair<std::string, std::string>> m = {
      {"privateKey", fmt::format("\"{}\"", kPriv)},  {"peerPublicKey", fmt::format("\"{}\"", kPub)},
      {"presharedKey", "null"},                      {"endpoint", "\"vpn.example.com:51820\""},
      {"address", "\"10.0.0.2\""},                   {"allowedIps", "[\"10.0.0.0/24\"]"},
      {"persistentKeepalive", "null"},               {"mtu", "null"},
  };
  std::string out;
  for (const auto& [k, v] : m) {
    if (k == skip) continue;
    if (!out.empty()) out += ",";
    out += fmt::format("\"{}\":{}", k, v);
  }
  return out;
}

// `name` becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. `error` is compared whole, not searched for.
struct ReadCase {
  std::string name;
  std::string json;
  std::string error;  // empty: the read succeeds
};
// Lets a failing test print the case by name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const ReadCase& c) { return os << c.name; }

std::vector<ReadCase> read_cases() {
  // The reader checks shape and types, not whether a key is usable: "a" passes as a private key
  // here. Optional scalars take null, but lists do not, and an address must be plain dotted text.
  // The array form is positional and may omit the last element, dns, so 8 or 9 elements pass while
  // 7 and 10 fail with different messages. 65536 is the first value too big for u16.
  std::vector<ReadCase> v = {
      {"Object", record_json(base_members()), ""},
      {"UnknownKeysSkipped", record_json(base_members() + R"(,"name":"office","extra":{"x":[1]})"), ""},
      {"OptionalsLeftOut", R"({"privateKey":"a","peerPublicKey":"b","endpoint":"e","address":"1.2.3.4","allowedIps":[]})", ""},
      {"RepeatedKey", record_json(base_members() + R"(,"privateKey":"other")"), "duplicate field `privateKey`"},
      {"RepeatedOptionalKey", record_json(base_members() + R"(,"mtu":1400)"), "duplicate field `mtu`"},
      {"AddressWithLeadingZero", record_json(base_members("address") + R"(,"address":"10.0.0.01")"),
       "invalid value: string \"10.0.0.01\", expected IPv4 address"},
      {"AddressWithPrefix", record_json(base_members("address") + R"(,"address":"10.0.0.1/24")"),
       "invalid value: string \"10.0.0.1/24\", expected IPv4 address"},
      {"AddressWithBlank", record_json(base_members("address") + R"(,"address":" 10.0.0.1")"),
       "invalid value: string \" 10.0.0.1\", expected IPv4 address"},
      {"AddressNotAString", record_json(base_members("address") + R"(,"address":167772161)"),
       "invalid type: integer `167772161`, expected IPv4 address"},
      {"MtuTooLarge", record_json(base_members("mtu") + R"(,"mtu":65536)"), "invalid value: integer `65536`, expected u16"},
      {"MtuNegative", record_json(base_members("mtu") + R"(,"mtu":-1)"), "invalid value: integer `-1`, expected u16"},
      {"KeepaliveText", record_json(base_members("persistentKeepalive") + R"(,"persistentKeepalive":"25")"),
       "invalid type: string \"25\", expected u16"},
      {"DnsNull", record_json(base_members() + R"(,"dns":null)"), "invalid type: null, expected a sequence"},
      {"DnsList", record_json(base_members() + R"(,"dns":["10.0.0.1"])"), ""},
      {"AllowedIpsNull", record_json(base_members("allowedIps") + R"(,"allowedIps":null)"),
       "invalid type: null, expected a sequence"},
      {"PresharedKeyNumber", record_json(base_members("presharedKey") + R"(,"presharedKey":1)"),
       "invalid type: integer `1`, expected a string"},
      {"ArrayOfNine", fmt::format(R"(["{}","{}",null,"e:1","10.0.0.2",["10.0.0.0/8"],25,1420,["10.0.0.1"]])", kPriv, kPub), ""},
      {"ArrayWithoutDns", fmt::format(R"(["{}","{}",null,"e:1","10.0.0.2",["10.0.0.0/8"],null,null])", kPriv, kPub), ""},
      {"ArrayTooShort", fmt::format(R"(["{}","{}",null,"e:1","10.0.0.2",["10.0.0.0/8"],null])", kPriv, kPub),
       "invalid length 7, expected struct WgConfig with 9 elements"},
      {"ArrayTooLong", fmt::format(R"(["{}","{}",null,"e:1","10.0.0.2",[],null,null,[],1])", kPriv, kPub),
       "invalid length 10, expected fewer elements in array"},
      {"NotAnObject", R"("[Interface]")", "invalid type: string \"[Interface]\", expected struct WgConfig"},
      {"Null", "null", "invalid type: null, expected struct WgConfig"},
  };
  // These five have no default, so leaving out any one is an error that names it. The other four
  // may be absent, as OptionalsLeftOut shows.
  for (const char* key : {"privateKey", "peerPublicKey", "endpoint", "address", "allowedIps"})
    v.push_back({fmt::format("Missing_{}", key), record_json(base_members(key)), fmt::format("missing field `{}`", key)});
  return v;
}

class WgConfigRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(WgConfigRead, ValueOrReason) {
  const auto& c = GetParam();
  // A parser normally folds repeated keys into one value, and the reader could then not report
  // them. Keeping them is what lets the duplicate cases fail.
  auto parsed = jr::parse(c.json, /*keep_duplicates=*/true);
  ASSERT_TRUE(parsed) << c.json;
  auto r = read_wg_config(*parsed);
  if (c.error.empty()) {
    ASSERT_TRUE(r) << r.error();
    // Written and read again, the record is the same.
    auto again = read_wg_config(*jr::parse(to_json(*r).dump()));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *r);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WgConfigRead, ::testing::ValuesIn(read_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(WgConfigRecord, DnsAbsentIsEmptyAndArrayFormFillsFieldsInOrder) {
  // base_members() has no dns, so this record takes the default, an empty list rather than an
  // error.
  auto absent = read_wg_config(*jr::parse(record_json(base_members())));
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->dns.empty());
  auto arr = read_wg_config(*jr::parse(
      fmt::format(R"(["{}","{}","{}","e:1","10.0.0.2",["10.0.0.0/8","::/0"],25,1420,["10.0.0.1"]])", kPriv, kPub, kPsk)));
  ASSERT_TRUE(arr) << arr.error();
  // Comparing the whole text covers all nine positions at once; two swapped array elements would
  // put a value under the wrong key.
  EXPECT_EQ(to_json(*arr).dump(),
            fmt::format(R"({{"privateKey":"{}","peerPublicKey":"{}","presharedKey":"{}","endpoint":"e:1",)"
                        R"("address":"10.0.0.2","allowedIps":["10.0.0.0/8","::/0"],"persistentKeepalive":25,)"
                        R"("mtu":1420,"dns":["10.0.0.1"]}})",
                        kPriv, kPub, kPsk));
}

TEST(WgConfigRecord, WrittenWithAllNineKeysInFieldOrder) {
  WgConfig c;
  c.private_key = secure_copy(" key with blanks ");  // stored and written unchanged
  c.peer_public_key = "p";
  c.endpoint = "e";
  c.address = {192, 168, 0, 10};
  // Unset optionals are written as null and empty lists as [], so the keys are present whatever
  // the record holds. The comparison is on text, so their order counts as well.
  EXPECT_EQ(to_json(c).dump(),
            R"({"privateKey":" key with blanks ","peerPublicKey":"p","presharedKey":null,"endpoint":"e",)"
            R"("address":"192.168.0.10","allowedIps":[],"persistentKeepalive":null,"mtu":null,"dns":[]})");
}

TEST(WgAllowedIps, Cidr) {
  struct Case {
    const char* text;
    const char* addr;  // nullptr: nothing
    int prefix;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", 32},   {"0.0.0.0/0", "0.0.0.0", 0},      {"10.0.0.0/+8", "10.0.0.0", 8},
      {"10.0.0.0/08", "10.0.0.0", 8}, {"10.0.0.0/0008", "10.0.0.0", 8}, {"10.1.2.3/8", "10.1.2.3", 8},
      {" 10.0.0.0/8", "10.0.0.0", 8}, {"10.0.0.0 /8", "10.0.0.0", 8},   {"\u00a010.0.0.0/32", "10.0.0.0", 32},
      {"10.0.0.0/33", nullptr, 0},    {"10.0.0.0/255", nullptr, 0},     {"10.0.0.0/256", nullptr, 0},
      {"10.0.0.0/", nullptr, 0},      {"10.0.0.0/+", nullptr, 0},       {"10.0.0.0/-8", nullptr, 0},
      {"10.0.0.0/8 ", nullptr, 0},    {"10.0.0.0/ 8", nullptr, 0},      {"10.0.0.0/8/8", nullptr, 0},
      {"10.00.0.1", nullptr, 0},      {"::/0", nullptr, 0},             {"fd00::/8", nullptr, 0},
      {"host.corp/8", nullptr, 0},    {"", nullptr, 0},                 {"/8", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto net = parse_ipv4_cidr(c.text);
    // A refused text has no network to compare, so its `prefix` of 0 in the table is not looked
    // at.
    if (!c.addr) {
      EXPECT_FALSE(net) << c.text;
      continue;
    }
    ASSERT_TRUE(net) << c.text;
    EXPECT_EQ(format_ipv4(net->addr), c.addr) << c.text;
    EXPECT_EQ(net->prefix, c.prefix) << c.text;
  }
}

TEST(WgAllowedIps, ListKeepsOrderAndSkipsWhatIsNotIpv4) {
  WgConfig c;
  c.allowed_ips = {"::/0", "10.0.0.0/8", "bad", "192.168.1.7", "10.0.0.0/8"};
  auto nets = parse_allowed_ips(c);
  // Stops the test on a wrong count, since the lines below index up to 2.
  ASSERT_EQ(nets.size(), 3u);
  EXPECT_EQ(format_ipv4(nets[0].addr), "10.0.0.0");
  EXPECT_EQ(nets[0].prefix, 8);
  EXPECT_EQ(format_ipv4(nets[1].addr), "192.168.1.7");
  EXPECT_EQ(nets[1].prefix, 32);
  EXPECT_EQ(nets[2], nets[0]);
}

// A record that passes every check, as the "Valid" case confirms. Each case changes a new copy, so
// a reported error comes from that change.
WgConfig valid() {
  WgConfig c;
  c.private_key = secure_copy(kPriv);
  c.peer_public_key = kPub;
  c.endpoint = "vpn.example.com:51820";
  c.address = {10, 0, 0, 2};
  c.allowed_ips = {"10.0.0.0/24"};
  return c;
}

// `change` edits the valid record in place. `error` is the full sentence shown to the user, so a
// change of wording in the checks has to be made here too.
struct CheckCase {
  std::string name;
  std::function<void(WgConfig&)> change;
  std::string error;  // empty: passes
};
std::ostream& operator<<(std::ostream& os, const CheckCase& c) { return os << c.name; }

class WgValidate : public ::testing::TestWithParam<CheckCase> {};

// Validation stops at the first problem, and several cases break more than one field to fix the
// order: private key, then endpoint, then allowed networks, then MTU.
TEST_P(WgValidate, FirstFailingCheck) {
  WgConfig c = valid();
  GetParam().change(c);
  auto r = validate_wg_config(c);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(r) << r.error().display();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Other);
    EXPECT_EQ(r.error().display(), GetParam().error);
  }
}

const std::string kNoAllowed = "No usable AllowedIPs. Without one, nothing would be routed through this tunnel.";

// A preshared key that is empty or blank counts as none and is not decoded. The endpoint cases
// settle that a colon must be present, not what follows it: "vpn.example.com:" and an IPv6 literal
// both pass. The MTU range includes both ends, so 576 and 2016 pass while 575 and 2017 fail; 0 is
// a value like any other and fails, unlike an unset MTU. A keepalive of 0 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, WgValidate,
    ::testing::Values(
        CheckCase{"Valid", [](WgConfig&) {}, ""},
        CheckCase{"KeysWithBlanksAround",
                  [](WgConfig& c) {
                    // Blanks around a key are trimmed before decoding. The record itself keeps
                    // them, as the writer test above shows.
                    c.private_key = secure_copy(std::string(" ") + kPriv + "\n");
                    c.peer_public_key = std::string("\t") + kPub;
                  },
                  ""},
        CheckCase{"BadPrivateKeyBeforeEndpoint",
                  [](WgConfig& c) {
                    // "nope" is four valid base64 characters and decodes to three bytes, so the
                    // complaint is about length, not encoding. "a-b_" in the next case has
                    // characters outside the standard alphabet and gets the other message. The
                    // endpoint and the allowed list are broken as well, but the key is reported
                    // first.
                    c.private_key = secure_copy("nope");
                    c.endpoint = "vpn";
                    c.allowed_ips.clear();
                  },
                  "The private key is 3 bytes; a WireGuard key is 32."},
        CheckCase{"BadPeerKey", [](WgConfig& c) { c.peer_public_key = "a-b_"; },
                  "The peer public key is not valid base64."},
        CheckCase{"BadPresharedKey", [](WgConfig& c) { c.preshared_key = secure_copy("AAAA"); },
                  "The preshared key is 3 bytes; a WireGuard key is 32."},
        CheckCase{"BlankPresharedKeyNotChecked", [](WgConfig& c) { c.preshared_key = secure_copy(" \t\u00a0"); }, ""},
        CheckCase{"EmptyPresharedKeyNotChecked", [](WgConfig& c) { c.preshared_key = secure_copy(""); }, ""},
        CheckCase{"GoodPresharedKey", [](WgConfig& c) { c.preshared_key = secure_copy(kPsk); }, ""},
        CheckCase{"EndpointWithoutColon", [](WgConfig& c) { c.endpoint = "vpn.example.com"; },
                  "The endpoint needs a port, for example vpn.example.com:51820."},
        CheckCase{"EndpointEndingInColon", [](WgConfig& c) { c.endpoint = "vpn.example.com:"; }, ""},
        CheckCase{"Ipv6LiteralEndpoint", [](WgConfig& c) { c.endpoint = "fd00::1"; }, ""},
        CheckCase{"EndpointBeforeAllowedIps",
                  [](WgConfig& c) {
                    // Both fields are now unusable, and an empty endpoint is reported as lacking a
                    // port before the list is looked at.
                    c.endpoint = "";
                    c.allowed_ips.clear();
                  },
                  "The endpoint needs a port, for example vpn.example.com:51820."},
        CheckCase{"OnlyIpv6AllowedIps", [](WgConfig& c) { c.allowed_ips = {"::/0"}; }, kNoAllowed},
        CheckCase{"Ipv6AndIpv4AllowedIps", [](WgConfig& c) { c.allowed_ips = {"::/0", "10.0.0.0/8"}; }, ""},
        CheckCase{"NoAllowedIps", [](WgConfig& c) { c.allowed_ips.clear(); }, kNoAllowed},
        CheckCase{"AllowedIpsBeforeMtu",
                  [](WgConfig& c) {
                    // The blank after the prefix makes this single entry unreadable, so the list
                    // counts as empty. The MTU is out of range too but comes later in the order.
                    c.allowed_ips = {"10.0.0.0/8 "};
                    c.mtu = 9000;
                  },
                  kNoAllowed},
        CheckCase{"NoMtu", [](WgConfig& c) { c.mtu.reset(); }, ""},
        CheckCase{"Mtu576", [](WgConfig& c) { c.mtu = 576; }, ""},
        CheckCase{"Mtu2016", [](WgConfig& c) { c.mtu = 2016; }, ""},
        CheckCase{"Mtu575", [](WgConfig& c) { c.mtu = 575; },
                  "The MTU is 575; this tunnel takes an MTU from 576 to 2016."},
        CheckCase{"Mtu2017", [](WgConfig& c) { c.mtu = 2017; },
                  "The MTU is 2017; this tunnel takes an MTU from 576 to 2016."},
        CheckCase{"Mtu0", [](WgConfig& c) { c.mtu = 0; }, "The MTU is 0; this tunnel takes an MTU from 576 to 2016."},
        CheckCase{"KeepaliveAnyValue", [](WgConfig& c) { c.persistent_keepalive = 0; }, ""}),
    [](const auto& info) { return info.param.name; });

// Runs the command through the application's dispatcher, so these tests cover argument reading and
// error wrapping as well as the checks themselves.
class WgValidateCommand : public ::testing::Test {
 protected:
  void SetUp() override { app_.set_handle(shell_); }
  // As the page sends it: the message's text, read as the window shell reads it.
  test::Answer validate(const std::string& config_json) {
    // The record is spliced in as text and not as a parsed value, so repeated keys reach the
    // application's own parser. The two closing braces end `args` and the message.
    return test::invoke_message(app_, R"({"cmd":"wg_validate_config","args":{"config":)" + config_json + "}}");
  }
  // Declared before app_, so it is built first and destroyed last, and the shell exists for the
  // application's whole life.
  std::shared_ptr<test::RecordingShell> shell_ = std::make_shared<test::RecordingShell>();
  Application app_;
};

TEST_F(WgValidateCommand, NullOrSentence) {
  // A passing record is answered with null; there is no success message to compare.
  auto a = validate(record_json(base_members()));
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_TRUE(a.value.is_null());

  // This record reads well and fails a check, so the answer is the bare sentence, without the
  // "invalid args" prefix that the reader's errors below carry.
  a = validate(record_json(base_members("endpoint") + R"(,"endpoint":"vpn")"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "The endpoint needs a port, for example vpn.example.com:51820.");

  // A record the reader refuses never reaches the checks.
  a = validate(record_json(base_members("endpoint")));
  EXPECT_EQ(a.error(), "invalid args `config` for command `wg_validate_config`: missing field `endpoint`");
  a = validate(record_json(base_members() + R"(,"endpoint":"x")"));
  EXPECT_EQ(a.error(), "invalid args `config` for command `wg_validate_config`: duplicate field `endpoint`");
  // The second privateKey has the same value as the first and is still refused: repetition counts,
  // not a difference. The message names the field and leaves the key itself out.
  a = validate(record_json(base_members() + fmt::format(R"(,"privateKey":"{}")", kPriv)));
  EXPECT_EQ(a.error(), "invalid args `config` for command `wg_validate_config`: duplicate field `privateKey`");
  // Here `config` itself is absent, which is reported differently from a record with a field
  // missing.
  a = test::invoke(app_, "wg_validate_config", Json::object());
  EXPECT_EQ(a.error(),
            "invalid args `config` for command `wg_validate_config`: command wg_validate_config missing required key config");
}

}  // namespace
}  // namespace hv
