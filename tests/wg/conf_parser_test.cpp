// The .conf parser, each case checked against the record's JSON text byte for byte or
// against the sentence it fails with.
#include <gtest/gtest.h>

#include "wg/conf_parser.h"
#include "wg_test_support.h"

namespace hv {
namespace {

using test::conf;
using test::kPriv;
using test::kPsk;
using test::kPub;
using test::WantRecord;

// Runs a table of configuration texts through parse_wireguard_conf and checks each against one
// exact outcome. conf_cases builds the table with ok and fails, which fill in either the expected
// record or the expected error and leave the other empty; the parameterized test picks its branch
// by whether the error is empty. Many texts are the sample from conf() with one piece added,
// swapped or cut, so a failure points at one rule.
struct ConfCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  std::string name;
  std::string text;
  std::string want;   // the record's JSON text, or empty when `error` is expected
  std::string error;  // the failure's display text
};

// GoogleTest prints a case's parameter through this operator, which keeps the whole configuration
// text out of the output.
std::ostream& operator<<(std::ostream& os, const ConfCase& c) { return os << c.name; }

// A default WantRecord describes what the plain conf() yields, as the Minimal case shows, so a
// case names just the fields that differ from it.
ConfCase ok(std::string name, std::string text, WantRecord want = {}) {
  return {std::move(name), std::move(text), want.text(), ""};
}
ConfCase fails(std::string name, std::string text, std::string error) {
  return {std::move(name), std::move(text), "", std::move(error)};
}

const std::string kNoAddress = "The configuration has no Address in [Interface].";
const std::string kNoPrivateKey = "The configuration has no PrivateKey in [Interface].";
const std::string kNoPublicKey = "The configuration has no PublicKey in [Peer].";
const std::string kNoEndpoint = "The configuration has no Endpoint in [Peer].";
const std::string kNoAllowed = "No usable AllowedIPs. Without one, nothing would be routed through this tunnel.";
const std::string kNoPort = "The endpoint needs a port, for example vpn.example.com:51820.";
std::string mtu_error(int mtu) { return fmt::format("The MTU is {}; this tunnel takes an MTU from 576 to 2016.", mtu); }

// A complete configuration under the given section headers.
std::string headed(const char* interface_header, const char* peer_header) {
  // Just the header lines vary. A header that isn't recognised takes the settings below it out of
  // the record, and the error tells which section was lost.
  return fmt::format("{}\nPrivateKey = {}\nAddress = 10.0.0.2\n{}\nPublicKey = {}\n"
                     "Endpoint = vpn.example.com:51820\nAllowedIPs = 10.0.0.0/24\n",
                     interface_header, kPriv, peer_header, kPub);
}

std::vector<ConfCase> conf_cases() {
  std::vector<ConfCase> v;
  v.push_back(ok("Minimal", conf()));
  v.push_back(ok("Full",
                 fmt::format("# exported\n[Interface]\nPrivateKey = {}\nAddress = 10.0.0.2/24, fd00::2/64\n"
                             "ListenPort = 51820\nDNS = 10.0.0.1, 1.1.1.1\nMTU = 1380\n\n[Peer]\nPublicKey = {}\n"
                             "PresharedKey = {}\nEndpoint = 203.0.113.7:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n"
                             "PersistentKeepalive = 25\n",
                             kPriv, kPub, kPsk),
                 {.preshared_key = fmt::format("\"{}\"", kPsk),
                  .endpoint = "\"203.0.113.7:51820\"",
                  .allowed_ips = R"(["0.0.0.0/0","::/0"])",
                  .persistent_keepalive = "25",
                  .mtu = "1380",
                  .dns = R"(["10.0.0.1","1.1.1.1"])"}));
  std::string crlf;
  for (char ch : headed("[Interface]", "[Peer]")) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  // Drops the last \r\n, so the text ends right after the AllowedIPs value.
  crlf.resize(crlf.size() - 2);
  v.push_back(ok("CrLfLineEndsAndNoFinalLineEnd", crlf));
  v.push_back(ok("KeysAndSectionsAnyCase",
                 fmt::format("[INTERFACE]\nPRIVATEKEY={}\naddress=10.0.0.2\n[PEER]\npublickey = {}\n"
                             "ENDPOINT = vpn.example.com:51820\nallowedIPs = 10.0.0.0/24\n",
                             kPriv, kPub)));
  v.push_back(ok("UnicodeBlanksAroundKeysAndValues",
                 fmt::format("\u3000[Interface]\u00a0\n\u2003PrivateKey\u00a0=\u2009{}\u3000\nAddress = 10.0.0.2\n"
                             "[Peer]\nPublicKey = {}\nEndpoint = vpn.example.com:51820\nAllowedIPs = 10.0.0.0/24\n",
                             kPriv, kPub)));
  v.push_back(ok("DoubledBracketsOpenThePeer", headed("[Interface]", "[[Peer]]")));
  v.push_back(ok("StrayClosingBracketsAreStripped", headed("[Interface]]]", "[Peer]]")));
  // The blanks stay part of the name, so this isn't the Peer section. Its key, endpoint and ranges
  // are all lost, and the public key is reported first.
  v.push_back(fails("BlanksInsideBracketsNameAnotherSection", headed("[Interface]", "[ Peer ]"), kNoPublicKey));
  // The private key and the address are both lost here; the missing address is reported first.
  v.push_back(fails("TextAfterTheBracketNamesAnotherSection", headed("[Interface] x", "[Peer]"), kNoAddress));
  v.push_back(fails("SettingsBeforeTheFirstHeaderAreDropped",
                    fmt::format("Address = 10.0.0.2\n[Interface]\nPrivateKey = {}\n[Peer]\nPublicKey = {}\n", kPriv,
                                kPub),
                    kNoAddress));
  v.push_back(ok("TwoInterfaceSectionsMergeFirstWins",
                 fmt::format("[Interface]\nAddress = 10.0.0.2\n[Peer]\nPublicKey = {}\n"
                             "Endpoint = vpn.example.com:51820\nAllowedIPs = 10.0.0.0/24\n"
                             "[Interface]\nPrivateKey = {}\nAddress = 10.9.9.9\nMTU = 1400\n",
                             kPub, kPriv),
                 {.mtu = "1400"}));
  // The second peer has an endpoint, but it doesn't fill the gap in the first.
  v.push_back(fails("OnlyTheFirstPeerCounts",
                    fmt::format("[Interface]\nPrivateKey = {}\nAddress = 10.0.0.2\n[Peer]\nPublicKey = {}\n"
                                "AllowedIPs = 10.0.0.0/24\n[Peer]\nPublicKey = {}\nEndpoint = other:51820\n",
                                kPriv, kPub, kPsk),
                    kNoEndpoint));
  v.push_back(ok("SecondPeerDoesNotOverride",
                 conf("", fmt::format("[Peer]\nPublicKey = {}\nEndpoint = other:1\nAllowedIPs = 10.9.0.0/16\n", kPsk))));
  // The address is 11 characters long. Each conf("") call builds the same text, so an offset found
  // in one copy fits the other. Searched pieces and lengths must follow the sample when it
  // changes: find answers npos for a missing piece, and replace then throws.
  v.push_back(ok("Ipv4AfterIpv6InAddress", conf("").replace(conf("").find("10.0.0.2/24"), 11, "fd00::2/64, 10.0.0.2/24")));
  v.push_back(ok("EmptyAddressPiecesAreSkipped", conf("").replace(conf("").find("10.0.0.2/24"), 11, " , 10.0.0.2 / 24")));
  v.push_back(fails("Ipv6OnlyAddress", conf("").replace(conf("").find("10.0.0.2/24"), 11, "fd00::2/64"),
                    "No IPv4 address in \u201cAddress = fd00::2/64\u201d. IPv6-only tunnels are not supported yet."));
  // The octet 02 isn't accepted and x is no address either. The sentence quotes the whole value,
  // not the piece that failed.
  v.push_back(fails("LeadingZeroAddress", conf("").replace(conf("").find("10.0.0.2/24"), 11, "10.0.0.02, x"),
                    "No IPv4 address in \u201cAddress = 10.0.0.02, x\u201d. IPv6-only tunnels are not supported yet."));
  // The key is present with an empty value, so the error differs from that of a missing Address.
  v.push_back(fails("EmptyAddress", conf("").replace(conf("").find("10.0.0.2/24"), 11, ""),
                    "No IPv4 address in \u201cAddress = \u201d. IPv6-only tunnels are not supported yet."));
  // Without an equals sign the line sets nothing, so this counts as no Address at all, not as an
  // empty one.
  v.push_back(fails("AddressWithoutEqualsIsIgnored",
                    fmt::format("[Interface]\nPrivateKey = {}\nAddress\n[Peer]\nPublicKey = {}\n", kPriv, kPub),
                    kNoAddress));
  // The 24 characters are the AllowedIPs line without its line end. Empty pieces drop out, and the
  // IPv6 range stays in the record beside the IPv4 one.
  v.push_back(ok("AllowedIpsKeepIpv6AsText", conf("", "").replace(conf("").find("AllowedIPs = 10.0.0.0/24"), 24,
                                                                   "AllowedIPs = 10.0.0.0/8,, ::/0 ,"),
                 {.allowed_ips = R"(["10.0.0.0/8","::/0"])"}));
  // IPv6 ranges alone don't count as usable, though the case above keeps one next to an IPv4
  // range.
  v.push_back(fails("Ipv6OnlyAllowedIps",
                    conf().replace(conf().find("AllowedIPs = 10.0.0.0/24"), 24, "AllowedIPs = ::/0"), kNoAllowed));
  v.push_back(fails("NoAllowedIps", conf().replace(conf().find("AllowedIPs = 10.0.0.0/24"), 24, ""), kNoAllowed));
  v.push_back(ok("SecondAllowedIpsLineIgnored", conf("", "AllowedIPs = 192.168.0.0/16\n")));
  v.push_back(ok("SecondDnsLineIgnored", conf("DNS = 10.0.0.1\nDNS = 10.0.0.53\n"), {.dns = R"(["10.0.0.1"])"}));
  v.push_back(ok("KeepaliveNumber", conf("", "PersistentKeepalive = 25\n"), {.persistent_keepalive = "25"}));
  v.push_back(ok("KeepaliveLeadingZerosAndPlus", conf("", "PersistentKeepalive = +0025\n"), {.persistent_keepalive = "25"}));
  v.push_back(ok("KeepaliveOff", conf("", "PersistentKeepalive = off\n")));
  // 70000 doesn't fit 16 bits. A keepalive that can't be read is dropped and gives the same record
  // as a file without one; it is not an error.
  v.push_back(ok("KeepaliveTooLarge", conf("", "PersistentKeepalive = 70000\n")));
  v.push_back(ok("KeepaliveEmpty", conf("", "PersistentKeepalive =\n")));
  v.push_back(ok("KeepaliveNegative", conf("", "PersistentKeepalive = -1\n")));
  // Zero is kept as a number, unlike off, which leaves the field unset.
  v.push_back(ok("KeepaliveZero", conf("", "PersistentKeepalive = 0\n"), {.persistent_keepalive = "0"}));
  v.push_back(ok("MtuWithPlus", conf("MTU = +1420\n"), {.mtu = "1420"}));
  // The range includes both its ends: 576 and 2016 pass, 575 and 2017 are refused.
  v.push_back(ok("MtuLowestAllowed", conf("MTU = 576\n"), {.mtu = "576"}));
  v.push_back(ok("MtuHighestAllowed", conf("MTU = 2016\n"), {.mtu = "2016"}));
  v.push_back(fails("MtuBelowRange", conf("MTU = 575\n"), mtu_error(575)));
  v.push_back(fails("MtuAboveRange", conf("MTU = 2017\n"), mtu_error(2017)));
  v.push_back(fails("MtuZero", conf("MTU = 0\n"), mtu_error(0)));
  v.push_back(fails("MtuLargest16Bit", conf("MTU = 65535\n"), mtu_error(65535)));
  // 65535 above can be read as a 16-bit number and so is refused by the range; 70000 can't, and
  // counts as no MTU.
  v.push_back(ok("MtuUnreadableMeansNone", conf("MTU = 70000\n")));
  // An empty preshared key means none, while the empty private key below is refused as a key of 0
  // bytes.
  v.push_back(ok("EmptyPresharedKeyMeansNone", conf("", "PresharedKey =\n")));
  v.push_back(fails("BadPresharedKey", conf("", "PresharedKey = abc\n"), "The preshared key is not valid base64."));
  // 44 characters is the base64 length of a 32-byte key.
  v.push_back(fails("EmptyPrivateKey", conf().replace(conf().find(kPriv), 44, ""),
                    "The private key is 0 bytes; a WireGuard key is 32."));
  // The value ends at the #, and the later semicolon goes with the rest of the comment.
  v.push_back(ok("CommentCutsTheValue",
                 conf().replace(conf().find("Endpoint = vpn.example.com:51820"), 32,
                                "Endpoint = vpn.example.com:51820 # the office;really")));
  v.push_back(ok("SemicolonCutsTheValue", conf("MTU = 1400;1500\n"), {.mtu = "1400"}));
  v.push_back(fails("EndpointWithoutPort",
                    conf().replace(conf().find("Endpoint = vpn.example.com:51820"), 32, "Endpoint = vpn.example.com"),
                    kNoPort));
  // Two bad values in one text pin the order of the checks. The endpoint is edited first; the
  // key's offset comes from an unedited copy and still fits as long as the key stands before the
  // endpoint.
  v.push_back(fails("PrivateKeyIsCheckedBeforeTheEndpoint",
                    conf().replace(conf().find("Endpoint = vpn.example.com:51820"), 32, "Endpoint = vpn")
                        .replace(conf().find(kPriv), 44, "bad"),
                    "The private key is not valid base64."));
  // 57 is the 13 characters up to the value plus the 44 of the key; the public key below takes 12
  // plus 44. The line end stays, leaving an empty line.
  v.push_back(fails("MissingPrivateKey", conf().replace(conf().find("PrivateKey = "), 57, ""), kNoPrivateKey));
  v.push_back(fails("MissingPublicKey", conf().replace(conf().find("PublicKey = "), 56, ""), kNoPublicKey));
  v.push_back(fails("MissingEndpoint", conf().replace(conf().find("Endpoint = vpn.example.com:51820"), 32, ""),
                    kNoEndpoint));
  // Keys belong to their section: a PublicKey under [Interface] isn't found for the peer.
  v.push_back(fails("PublicKeyInInterfaceDoesNotCount",
                    fmt::format("[Interface]\nPrivateKey = {}\nAddress = 10.0.0.2\nPublicKey = {}\n[Peer]\n"
                                "Endpoint = vpn.example.com:51820\nAllowedIPs = 10.0.0.0/24\n",
                                kPriv, kPub),
                    kNoPublicKey));
  v.push_back(ok("DnsPiecesTrimmedAndEmptyDropped", conf("DNS = 10.0.0.1,, dns.corp ,\n"),
                 {.dns = R"(["10.0.0.1","dns.corp"])"}));
  // The PostUp value holds a second equals sign, which must not upset the parse.
  v.push_back(ok("UnknownKeysIgnored", conf("Table = off\nPostUp = a=b\n")));
  // With nothing set at all, the address is the first thing reported missing.
  v.push_back(fails("EmptyText", "", kNoAddress));
  v.push_back(fails("NotAConfiguration", "hello world\n{\"a\": 1}\n", kNoAddress));
  return v;
}

class ConfParse : public ::testing::TestWithParam<ConfCase> {};

TEST_P(ConfParse, RecordOrError) {
  const auto& c = GetParam();
  auto r = parse_wireguard_conf(c.text);
  if (c.error.empty()) {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(to_json(*r).dump(), c.want);
  } else {
    // If a text that should fail is accepted, the message shows the record it gave.
    ASSERT_FALSE(r) << to_json(*r).dump();
    EXPECT_EQ(r.error().kind(), AppError::Kind::Other);
    EXPECT_EQ(r.error().display(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfParse, ::testing::ValuesIn(conf_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace hv
