// The ping module's pure operations: window labels and their hash, the window address, the
// ping program's arguments, the reply-time reader, the first non-empty line, the probe
// mode's reader and the result record.
#include <gtest/gtest.h>

#include "lib/json_reader.h"
#include "ping/ping.h"

namespace hv::ping {
namespace {

TEST(PingLabels, LabelsKeepAsciiLettersAndDigitsAndEndInTheHashOfTheBytes) {
  struct Case {
    std::string host;
    std::string label;
  };
  // The hashes are the low 32 bits of 64-bit FNV-1a, computed apart from this code.
  const Case cases[] = {
      {"10.0.0.1", "10-0-0-1-e06ff78d"},
      {"", "-84222325"},
      {"b\xC3\xBC" "cher.de", "b-cher-de-5ffd032f"},  // one "-" for the two bytes of ü
      {"\xCE\xA9", "--b7283d68"},
      {"web-01.example.org", "web-01-example-org-ed204613"},
  };
  for (const auto& c : cases) EXPECT_EQ(ping_window_label(c.host), c.label) << c.host;
  EXPECT_EQ(ping_window_name("10.0.0.1"), "ping-10-0-0-1-e06ff78d");
  EXPECT_EQ(to_window_label_part("AbZ09"), "AbZ09");
  // Each maximal invalid subpart is one character.
  EXPECT_EQ(to_window_label_part("a\xff\xfe" "b"), "a--b");
}

TEST(PingLabels, TheAddressPercentEncodesHostAndTitleAndGivesTheNumbersAsTheyCame) {
  EXPECT_EQ(ping_window_address("a b/\xC3\xBC", "x&y=z", 300, 0),
            "index.html?ping=a%20b%2F%C3%BC&title=x%26y%3Dz&timeout=300&port=0");
  EXPECT_EQ(ping_window_address("az-._~AZ09", "", 0, 65535), "index.html?ping=az-._~AZ09&title=&timeout=0&port=65535");
}

TEST(PingProgram, ArgumentsAskForOneNumericEchoWithTheClampedWaitAndEndOptionsBeforeTheHost) {
  struct Case {
    std::uint64_t timeout;
    std::string wait;
  };
  const Case cases[] = {{0, "1"}, {1, "1"}, {5, "5"}, {60, "60"}, {61, "60"}, {300, "60"}, {UINT64_MAX, "60"}};
  for (const auto& c : cases)
    EXPECT_EQ(ping_program_args("-f", c.timeout), (std::vector<std::string>{"-n", "-c", "1", "-W", c.wait, "--", "-f"}))
        << c.timeout;
}

TEST(PingProgram, ReplyTimesAreReadAfterAnEqualsSignThenAfterALessThanSign) {
  struct Case {
    std::string text;
    std::optional<double> time;
  };
  const Case cases[] = {
      {"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.082 ms\n", 0.082},
      {"Reply from 8.8.8.8: bytes=32 time=14ms TTL=57", 14},
      {"Reply from 10.0.0.1: bytes=32 time<1ms TTL=64", 1},
      {"TIME=3.5MS", 3.5},
      {"time= 14ms", std::nullopt},         // no space before the number
      {"time=14 \t ms", 14},
      {"time=14\xE2\x80\x83ms", 14},        // an em space is white space too
      {"time=14m", std::nullopt},
      {"time=1.2.3ms time=7ms", 7},         // the first run is no number
      {"time=.5ms", 0.5},
      {"time=.ms", std::nullopt},
      {"a<2ms b=3ms", 3},                   // every "=" before any "<"
      {"==5ms", 5},
      {"", std::nullopt},
      {"time=", std::nullopt},
      {"time=12", std::nullopt},
      {"PING 10.99.0.3 (10.99.0.3) 56(84) bytes of data.", std::nullopt},
      {"time=1" + std::string(400, '0') + "ms", std::nullopt},  // no finite double
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ping_time(c.text), c.time) << c.text;
}

TEST(PingProgram, TheFirstNonEmptyLineIsTrimmed) {
  struct Case {
    std::string text;
    std::optional<std::string> piece;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"\n\r\n  \t\n", std::nullopt},
      {"ping: connect: Network is unreachable\n", "ping: connect: Network is unreachable"},
      {"\r\n  first  \r\nsecond", "first"},
      {"\xE2\x80\x83 spaced \xE2\x80\x83\n", "spaced"},
      {"line\r\r\n", "line"},  // one carriage return removed, the other trimmed as white space
      {"no line feed", "no line feed"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_nonempty_piece(c.text), c.piece) << c.text;
}

TEST(PingMode, ReadsIcmpAndTcpAndNamesBothForAnythingElse) {
  EXPECT_EQ(*jr::read<Mode>(Json("icmp")), Mode::Icmp);
  EXPECT_EQ(*jr::read<Mode>(Json("tcp")), Mode::Tcp);
  EXPECT_EQ(jr::read<Mode>(Json("udp")).error(), "unknown variant `udp`, expected `icmp` or `tcp`");
  EXPECT_EQ(jr::read<Mode>(Json("ICMP")).error(), "unknown variant `ICMP`, expected `icmp` or `tcp`");
  EXPECT_FALSE(jr::read<Mode>(Json(1)));
  EXPECT_EQ(*jr::read<std::optional<Mode>>(Json(nullptr)), std::nullopt);
}

TEST(PingResultRecord, NullTimeWhenTheProbeFailed) {
  EXPECT_EQ(to_json(PingResult{false, std::nullopt, false, "timed out"}).dump(),
            R"({"ok":false,"rttMs":null,"measured":false,"message":"timed out"})");
  EXPECT_EQ(to_json(PingResult{true, 1.5, true, ""}).dump(), R"({"ok":true,"rttMs":1.5,"measured":true,"message":""})");
}

}  // namespace
}  // namespace hv::ping
