// The tunnel resolver's own pieces: the name checks, the query bytes and the strict
// response parser, on hand-made messages.
#include <gtest/gtest.h>

#include "wg/tunnel_dns.h"

namespace hv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The label becomes part of the test's name. An empty refusal means that the name is accepted;
// otherwise the text must match exactly.
struct NameCase {
  const char* label;
  std::string name;
  std::optional<std::string> refusal;
};

class WgDnsName : public ::testing::TestWithParam<NameCase> {};

TEST_P(WgDnsName, Checked) { EXPECT_EQ(check_dns_name(GetParam().name), GetParam().refusal); }

// The pairs sit on the limits: a label of 63 characters passes and one of 64 does not. The name of
// 256 characters also breaks the label limit, yet "Name too long" is expected, so the total length
// takes precedence. One final dot is allowed, but a dot alone is not a name.
INSTANTIATE_TEST_SUITE_P(
    Cases, WgDnsName,
    ::testing::Values(NameCase{"Plain", "host.example", std::nullopt}, NameCase{"FinalDot", "host.example.", std::nullopt},
                      NameCase{"Underscore", "_srv.x-y.example", std::nullopt},
                      NameCase{"Empty", "", "Invalid name"}, NameCase{"OnlyDot", ".", "Invalid name"},
                      NameCase{"EmptyLabel", "a..b", "Invalid name"}, NameCase{"Space", "a b", "Invalid name"},
                      NameCase{"Label64", std::string(64, 'a') + ".x", "Invalid name"},
                      NameCase{"Label63", std::string(63, 'a') + ".x", std::nullopt},
                      NameCase{"Over255", std::string(256, 'a'), "Name too long"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(WgDns, QueryBytes) {
  // Id, flags with recursion desired, one question, then the labels with their lengths, the
  // closing zero, type A and class IN. The final dot of "a.bc." adds no empty label.
  Bytes want = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 2, 'b', 'c', 0, 0, 1, 0, 1};
  EXPECT_EQ(build_dns_query("a.bc.", 0x1234), want);
}

// A response to "a.bc" with id 0x1234, the given answer records and code.
Bytes response(const std::vector<Bytes>& records, std::uint8_t rcode = 0) {
  // The response code shares its byte with the recursion-available bit, so code 3 gives 0x83. The
  // question is spelled "A.bC", so the parser has to compare names without regard to case. Header
  // and question take 12 + 10 bytes, so the records begin at offset 22.
  Bytes m = {0x12, 0x34, 0x81, std::uint8_t(0x80 | rcode), 0, 1, 0, std::uint8_t(records.size()), 0, 0, 0, 0,
             1, 'A', 2, 'b', 'C', 0, 0, 1, 0, 1};
  for (const auto& r : records) m.insert(m.end(), r.begin(), r.end());
  return m;
}
// The name is a compression pointer to offset 12, where the question's name starts. Byte 11 is the
// low byte of the data length, and the address 10.0.0.last follows it.
Bytes a_record(std::uint8_t last) { return {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, last}; }
Bytes cname_record() { return {0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xc0, 12}; }

TEST(WgDns, AnswersKeepEveryARecordInOrder) {
  // The CNAME has to be stepped over without ending the scan, and 7 before 3 shows that the
  // addresses are not sorted.
  auto r = parse_dns_response(response({cname_record(), a_record(7), a_record(3)}), "a.bc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 0x1234);
  EXPECT_FALSE(r->failed);
  EXPECT_EQ(r->addresses, (std::vector<Ipv4>{{10, 0, 0, 7}, {10, 0, 0, 3}}));
  // Code 3 is a well-formed reply that says no: parsing succeeds and the failure is carried in the
  // result.
  auto nx = parse_dns_response(response({}, 3), "a.bc");
  ASSERT_TRUE(nx);
  EXPECT_TRUE(nx->failed);
}

// The message is built when the test runs. The name is the one that was asked for, and differs
// from the default only where the question must not match.
struct BadResponse {
  const char* label;
  std::function<Bytes()> make;
  std::string name = "a.bc";
};

class WgDnsRefuses : public ::testing::TestWithParam<BadResponse> {};

TEST_P(WgDnsRefuses, Malformed) { EXPECT_FALSE(parse_dns_response(GetParam().make(), GetParam().name)); }

// Each case spoils one property of a good message. Clearing the top bit of byte 2 turns the
// response into a query. ShortAddress shortens the length and the data together, so the framing
// still fits and only the address size is wrong. Offset 200 lies beyond the 38-byte message. The
// pointer at offset 22 names offset 22, which would loop forever if followed blindly. Byte 7 is
// the answer count, here one more than the records present.
INSTANTIATE_TEST_SUITE_P(
    Cases, WgDnsRefuses,
    ::testing::Values(
        BadResponse{"Short", [] { return Bytes{0x12, 0x34, 0x81}; }},
        BadResponse{"NotAResponse", [] { auto m = response({a_record(1)}); m[2] = 0x01; return m; }},
        BadResponse{"OtherQuestion", [] { return response({a_record(1)}); }, "a.bd"},
        BadResponse{"CutRecord", [] { auto m = response({a_record(1)}); m.pop_back(); return m; }},
        BadResponse{"ShortAddress", [] { auto r = a_record(1); r[11] = 3; r.pop_back(); return response({r}); }},
        BadResponse{"ForwardPointer", [] { auto r = a_record(1); r[1] = 200; return response({r}); }},
        BadResponse{"PointerToItself", [] { auto m = response({}); m[7] = 1; m.insert(m.end(), {0xc0, 22}); return m; }},
        BadResponse{"MoreAnswersThanSent", [] { auto m = response({a_record(1)}); m[7] = 2; return m; }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace hv
