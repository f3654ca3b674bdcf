// The statistics parser on its own: the script's bytes, the number readers, and one table of
// outputs (each a run of samples through one baseline, checked at its last) covering what
// Linux prints, what a login profile or a hostile name adds, and hosts that are not Linux.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "stats/host_stats.h"

namespace hv {
namespace {

using namespace std::chrono_literals;

// Pins the script by size and shape, so an accidental edit shows up here. Thirteen lines give
// fourteen newlines because the text also starts with one.
TEST(StatsScript, IsThe318BytesOfThirteenLines) {
  EXPECT_EQ(kStatsScript.size(), 318u);
  EXPECT_EQ(kStatsScript.front(), '\n');
  EXPECT_EQ(kStatsScript.back(), '\n');
  EXPECT_EQ(std::count(kStatsScript.begin(), kStatsScript.end(), '\n'), 14);
  // Both names come from one line of the script, so they share the last section of the output,
  // host first.
  EXPECT_NE(kStatsScript.find("\nhostname 2>/dev/null; id -un 2>/dev/null\n"), std::string_view::npos);
}

// The two number readers differ at the edges: an integer too large for 64 bits is unreadable,
// while a float too large becomes infinity.
TEST(StatsNumbers, UnsignedDecimalsAndFloatsReadOnlyTheirPlainForms) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct U {
    const char* token;
    std::optional<std::uint64_t> value;
  };
  // One leading plus sign and leading zeros are accepted; a minus, blanks, a fraction and a digit
  // outside ASCII are not. The largest 64-bit value is read and the next one, ending in 616, gives
  // nothing.
  for (const U& c : {U{"0", 0}, U{"+5", 5}, U{"007", 7}, U{"18446744073709551615", kMax},
                     U{"18446744073709551616", std::nullopt}, U{"+", std::nullopt}, U{"-1", std::nullopt},
                     U{"", std::nullopt}, U{"1a", std::nullopt}, U{"++1", std::nullopt}, U{"+-1", std::nullopt},
                     U{" 1", std::nullopt}, U{"1.0", std::nullopt}, U{"١", std::nullopt}}) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(read_stats_unsigned(c.token), c.value);
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct F {
    const char* token;
    std::optional<double> value;
  };
  // Overflow gives infinity with the right sign and underflow gives 0, also for a long run of
  // digits without an exponent. The words inf and nan and hexadecimal forms are refused, although
  // the C library's strtod would take them.
  for (const F& c : {F{"1.5", 1.5}, F{"-2", -2}, F{"+3e2", 300}, F{".5", 0.5}, F{"5.", 5}, F{"1E-2", 0.01},
                     F{"1e999", kInf}, F{"-1e999", -kInf}, F{"0.0001e-400", 0}, F{"1e-999", 0},
                     F{"100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                       "0000000000000000000000000000000000",
                       kInf},
                     F{"inf", std::nullopt}, F{"nan", std::nullopt}, F{"NaN", std::nullopt},
                     F{"infinity", std::nullopt}, F{"0x10", std::nullopt}, F{"0x1p3", std::nullopt},
                     F{"1e", std::nullopt}, F{"e5", std::nullopt}, F{"-", std::nullopt}, F{".", std::nullopt},
                     F{"1,5", std::nullopt}, F{"", std::nullopt}, F{"1/200", std::nullopt}}) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(read_stats_float(c.token), c.value);
  }
}

// What a Linux host prints for the script, section by section.
struct LinuxOutput {
  // The numbers add up to 1000 jiffies, of which 800 are idle (700) or waiting for I/O (100). The
  // table's second samples are worked out from these totals.
  std::string cpu = "cpu  100 0 100 700 100 0 0 0 0 0";
  // Used memory is total minus available: 2048000 - 1024000 = 1024000. MemFree is there to be
  // ignored.
  std::string mem = "MemTotal:        2048000 kB\nMemFree:          512000 kB\nMemAvailable:    1024000 kB";
  // Received bytes are the first number after the colon and sent bytes the ninth, so eth0 starts
  // at 1000 and 2000. The loopback line is larger, so counting it by mistake would show.
  std::string net =
      "  eth0:    1000      10    0    0    0     0          0         0     2000      20    0    0    0     0       0          0\n"
      "    lo:    5000      50    0    0    0     0          0         0     5000      50    0    0    0     0       0          0";
  std::string uptime = "12345.99 45678.12";
  std::string disk = "/dev/sda1          1000000  250000    750000      25% /";
  std::string load = "0.50 0.25 0.10 1/200 4242";
  std::string names = "web01\nalice";
  std::string eol = "\n";

  // Joins the seven sections in the script's order with "---" lines between them, and ends each
  // line with eol, including the lines inside a section.
  std::string text() const {
    std::string out;
    const std::string* parts[] = {&cpu, &mem, &net, &uptime, &disk, &load, &names};
    for (std::size_t i = 0; i < 7; ++i) {
      if (i > 0) out += "---" + eol;
      std::string part = *parts[i];
      // The search goes on behind the inserted line end. With "\r\n" it would otherwise find the
      // newline it had just written and never finish.
      for (std::size_t p = part.find('\n'); p != std::string::npos; p = part.find('\n', p + eol.size()))
        part.replace(p, 1, eol);
      out += part + eol;
    }
    return out;
  }
};

// Gives the default output with one change. It takes a plain function pointer, so the lambdas
// passed in cannot capture anything; cases that need a local value build their LinuxOutput by
// hand.
LinuxOutput with(void (*change)(LinuxOutput&)) {
  LinuxOutput o;
  change(o);
  return o;
}

// One sample and the time that passed before it. The time of a case's first step has no effect on
// the rates, since there is nothing earlier to compare with.
struct Step {
  std::string output;
  std::chrono::milliseconds after = 2s;  // since the previous step
};

// Expected values; unset names are the connection's fallbacks.
struct Want {
  double cpu = 0;
  std::uint64_t mem_used = 0, mem_total = 0;
  double rx = 0, tx = 0;
  std::uint64_t uptime = 0, disk_used = 0, disk_total = 0;
  std::vector<double> load = {0, 0, 0};
  std::string host = "fallback.example", user = "fallback-user";
};

// What the unchanged output must give as a first sample. CPU and network rates stay 0, as they
// need two samples.
const Want kLinux{.mem_used = 1024000, .mem_total = 2048000, .uptime = 12345, .disk_used = 250000,
                  .disk_total = 1000000, .load = {0.5, 0.25, 0.1}, .host = "web01", .user = "alice"};

Want linux_with(void (*change)(Want&)) {
  Want w = kLinux;
  change(w);
  return w;
}

// The steps of a case share one baseline, and the wanted values are those after the last step.
struct Case {
  const char* name;
  std::vector<Step> steps;
  Want want;
};

// Swaps just the CPU section. It relies on that section standing at the very start of the text.
std::string second_cpu(const char* line) { return LinuxOutput().text().replace(0, LinuxOutput().cpu.size(), line); }

// Built once, on the first call. Tests refer to a case by its index, so a case put in the middle
// changes the numbers in the test names after it.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = [] {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const std::string linux = LinuxOutput().text();
    std::vector<Case> v;
    v.push_back({"linux, first sample", {{linux}}, kLinux});
    // Against the first: busy 200 of 1000 jiffies; 1000 and 2000 more bytes over 2 s.
    {
      // The total goes from 1000 to 2000 jiffies and idle plus I/O wait from 800 to 1600, which
      // leaves 200 busy, or 20 percent. For eth0, 1000 more bytes in 2 s is a rate of 500, and
      // 2000 more is 1000; the growth of lo is left out.
      LinuxOutput next;
      next.cpu = "cpu  300 0 100 1300 300 0 0 0 0 0";
      next.net = "  eth0: 2000 10 0 0 0 0 0 0 4000 20 0 0 0 0 0 0\n    lo: 9000 0 0 0 0 0 0 0 9000 0 0 0 0 0 0 0";
      v.push_back({"second sample against the first", {{linux}, {next.text()}},
                   linux_with([](Want& w) { w.cpu = 20, w.rx = 500, w.tx = 1000; })});
      // With no time between samples a rate would divide by zero, so both stay 0. The CPU share
      // compares jiffies with jiffies and needs no clock.
      v.push_back({"no time passed: no rates", {{linux}, {next.text(), 0ms}},
                   linux_with([](Want& w) { w.cpu = 20; })});
    }
    {
      // The counters drop from 10000 to 200, as after a restart, which gives 0 and not a wrapped
      // difference. The low sample still replaces the baseline: from 200 to 300 with idle from 100
      // to 150 is 50 percent.
      LinuxOutput high, low, after;
      high.cpu = "cpu  5000 0 0 5000";
      low.cpu = "cpu  100 0 0 100";
      after.cpu = "cpu  150 0 0 150";
      v.push_back({"rebooted: lower total gives 0", {{high.text()}, {low.text()}}, kLinux});
      v.push_back({"rebooted: the lower total is the new baseline", {{high.text()}, {low.text()}, {after.text()}},
                   linux_with([](Want& w) { w.cpu = 50; })});
    }
    {
      LinuxOutput a, b;
      // The total grows from 100 to 140 and idle from 40 to 50, so 30 of 40 jiffies were busy: 75
      // percent.
      a.cpu = "cpu  10 20 30 40";
      b.cpu = "cpu  20 30 40 50";
      v.push_back({"four numbers: no I/O-wait term", {{a.text()}, {b.text()}},
                   linux_with([](Want& w) { w.cpu = 75; })});
      // A fifth number counts as idle too. The total grows by 50 and idle plus I/O wait by 10 +
      // 10, so 30 of 50 is 60 percent.
      a.cpu = "cpu  10 20 30 40 0";
      b.cpu = "cpu  20 30 40 50 10";
      v.push_back({"five numbers: idle plus I/O wait", {{a.text()}, {b.text()}},
                   linux_with([](Want& w) { w.cpu = 60; })});
      // Each of the ten numbers grows by one and two of them are idle time, so 8 of 10 is 80
      // percent. The guest columns are part of the sum.
      a.cpu = "cpu  1 1 1 1 1 1 1 1 1 1";
      b.cpu = "cpu  2 2 2 2 2 2 2 2 2 2";
      v.push_back({"guest line: all ten numbers summed", {{a.text()}, {b.text()}},
                   linux_with([](Want& w) { w.cpu = 80; })});
      // The total grows by 15 but idle by 20. The busy part would be negative and is held at 0.
      a.cpu = "cpu  10 0 0 10";
      b.cpu = "cpu  5 0 0 30";
      v.push_back({"idle grew more than the total", {{a.text()}, {b.text()}}, kLinux});
      // Dropping a token moves the later ones up, so the first line reads as 10 20 30 40 10. The
      // total goes from 110 to 130 and idle plus I/O wait from 50 to 60, which is 50 percent.
      a.cpu = "cpu  10 x 20 -5 30 40 +10";
      b.cpu = "cpu  20 x 20 -5 30 50 +10";
      v.push_back({"unreadable tokens are dropped", {{a.text()}, {b.text()}},
                   linux_with([](Want& w) { w.cpu = 50; })});
      // A line with too few numbers gives no CPU value and must leave the baseline alone. The
      // third sample is therefore measured against the first, 1000 to 2000 jiffies, and gives 20
      // again.
      a.cpu = "cpu  1 2 3";
      v.push_back({"three numbers: no CPU", {{linux}, {a.text()}, {second_cpu("cpu  300 0 100 1300 300 0 0 0 0 0")}},
                   linux_with([](Want& w) { w.cpu = 20; })});
      // The blank after "cpu" matters, since cpu0 must not match. Of the matching lines only the
      // first is used: 20 to 40 jiffies with idle from 10 to 20.
      a.cpu = "intr 5\ncpu0 50 50 50 50\ncpu  10 0 0 10\ncpu  99 99 99 99";
      b.cpu = "cpu0 1 1 1 1\ncpu  20 0 0 20\ncpu 0 0 0 0";
      v.push_back({"the first \"cpu \" line only", {{a.text()}, {b.text()}},
                   linux_with([](Want& w) { w.cpu = 50; })});
      // The second sum passes 64 bits and wraps to 9. That is below the first total, so it is
      // handled like a restart and gives 0.
      a.cpu = "cpu  18446744073709551610 0 0 0";
      b.cpu = "cpu  18446744073709551615 0 10 0 0";
      v.push_back({"wrapping totals", {{a.text()}, {b.text()}}, kLinux});
    }
    // Available above total would make the used amount negative; it is held at 0.
    v.push_back({"MemAvailable above MemTotal",
                 {{with([](LinuxOutput& o) { o.mem = "MemTotal: 2048 kB\nMemAvailable: 4096 kB"; }).text()}},
                 linux_with([](Want& w) { w.mem_used = 0, w.mem_total = 2048; })});
    // A missing MemAvailable counts as 0, so the whole 2048 is used. MemFree does not stand in for
    // it.
    v.push_back({"no MemAvailable: all used",
                 {{with([](LinuxOutput& o) { o.mem = "MemTotal: 2048 kB\nMemFree: 1024 kB"; }).text()}},
                 linux_with([](Want& w) { w.mem_used = 2048, w.mem_total = 2048; })});
    v.push_back({"a later line overrides, an unread value is 0",
                 {{with([](LinuxOutput& o) { o.mem = "MemTotal: 10\nMemTotal: 4096\nMemAvailable: x"; }).text()}},
                 linux_with([](Want& w) { w.mem_used = 4096, w.mem_total = 4096; })});
    {
      // Each direction is judged alone: received bytes fell, so that rate is 0, while sent bytes
      // still give 2000 in one second.
      LinuxOutput a, b;
      a.net = "eth0: 1000 0 0 0 0 0 0 0 1000 0 0 0 0 0 0 0";
      b.net = "eth0: 500 0 0 0 0 0 0 0 3000 0 0 0 0 0 0 0";
      v.push_back({"received total went back", {{a.text()}, {b.text(), 1s}},
                   linux_with([](Want& w) { w.tx = 2000; })});
      a.net = "lo: 1000 0 0 0 0 0 0 0 1000 0 0 0 0 0 0 0";
      b.net = "lo: 5000 0 0 0 0 0 0 0 5000 0 0 0 0 0 0 0";
      v.push_back({"only lo: no rates", {{a.text()}, {b.text(), 1s}}, kLinux});
      // Only eth0 qualifies, with 100 and 200 more bytes in one second. The other lines would each
      // change the result if they were counted in one sample and not in the other.
      a.net = "eth0: 100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\nlo: 1 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0\neth1: 7 7 7 7 7 7 7 7\n"
              "Inter-| Receive\nwlan0 100 0 0 0 0 0 0 0 100 0 0 0 0 0 0 0";
      b.net = "eth0: 200 1 0 0 0 0 0 0 400 2 0 0 0 0 0 0\nlo: 9 0 0 0 0 0 0 0 9 0 0 0 0 0 0 0\neth1: 9 9 9 9 9 9 9 9";
      v.push_back({"eth0 counts; lo, eight numbers and no colon do not", {{a.text()}, {b.text(), 1s}},
                   linux_with([](Want& w) { w.rx = 100, w.tx = 200; })});
      // The dashes stand inside a line here, so they must not end the network section.
      a.net = "a---b: 100 0 0 0 0 0 0 0 200 0 0 0 0 0 0 0";
      b.net = "a---b: 300 0 0 0 0 0 0 0 600 0 0 0 0 0 0 0";
      v.push_back({"an interface named a---b", {{a.text()}, {b.text(), 1s}},
                   linux_with([](Want& w) { w.rx = 200, w.tx = 400; })});
      // The sums over both interfaces wrap: received goes from 1 to 3 and sent from 2 to 4. The
      // differences are still right, 2 each.
      a.net = "eth0: 18446744073709551615 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0\neth1: 2 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0";
      b.net = "eth0: 18446744073709551615 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0\neth1: 4 0 0 0 0 0 0 0 3 0 0 0 0 0 0 0";
      v.push_back({"wrapping byte totals", {{a.text()}, {b.text(), 1s}},
                   linux_with([](Want& w) { w.rx = 2, w.tx = 2; })});
    }
    struct Uptime {
      const char* text;
      std::uint64_t secs;
    };
    // The fraction is cut off, values beyond 64 bits stop at the maximum, and negative or
    // unreadable text gives 0.
    for (const Uptime& u : {Uptime{"12345.99 1", 12345}, Uptime{"1e999", kMax}, Uptime{"18446744073709551616", kMax},
                            Uptime{"-5", 0}, Uptime{"nan", 0}, Uptime{"x", 0}, Uptime{"+7", 7}, Uptime{"", 0}}) {
      LinuxOutput o;
      o.uptime = u.text;
      std::uint64_t secs = u.secs;
      Want w = kLinux;
      w.uptime = secs;
      v.push_back({"uptime", {{o.text()}}, w});
    }
    struct Disk {
      const char* text;
      std::uint64_t used, total;
    };
    // A file system name may hold blanks. When the line ends in "/", the numbers are still found:
    // total 1024, used 0. With "/mnt" at the end the second and third words are taken, so "disk"
    // gives a total of 0 and 1024 becomes the used amount. Three words are too few and give 0 for
    // both, even where 100 could be read.
    for (const Disk& d : {Disk{"my disk 1024 0 1024 0% /", 0, 1024}, Disk{"my disk 1024 0 1024 0% /mnt", 1024, 0},
                          Disk{"a b c", 0, 0}, Disk{"fs 100 x", 0, 0}, Disk{"fs x 5 9", 5, 0},
                          Disk{"//server/share with spaces 4096 1024 3072 25% /", 1024, 4096}}) {
      LinuxOutput o;
      o.disk = d.text;
      Want w = kLinux;
      w.disk_used = d.used, w.disk_total = d.total;
      v.push_back({"disk", {{o.text()}}, w});
    }
    struct Load {
      const char* text;
      std::vector<double> load;
    };
    // The three averages are taken together or not at all: one that is missing, unreadable or not
    // finite sets all of them to 0. A negative number is finite and passes.
    for (const Load& l : {Load{"0.50 x 0.10", {0, 0, 0}}, Load{"1e999 1 1", {0, 0, 0}}, Load{"nan 1 1", {0, 0, 0}},
                          Load{"nan nan nan", {0, 0, 0}}, Load{"1 2", {0, 0, 0}}, Load{"+1 2e0 -3", {1, 2, -3}}}) {
      LinuxOutput o;
      o.load = l.text;
      Want w = kLinux;
      w.load = l.load;
      v.push_back({"load", {{o.text()}}, w});
    }
    v.push_back({"a host named web---01", {{with([](LinuxOutput& o) { o.names = "web---01\nalice"; }).text()}},
                 linux_with([](Want& w) { w.host = "web---01"; })});
    // Blank lines are skipped, so the first name found becomes the host even if it was printed as
    // the user. The user then falls back to the connection's name.
    v.push_back({"hostname printed nothing", {{with([](LinuxOutput& o) { o.names = "\nalice"; }).text()}},
                 linux_with([](Want& w) { w.host = "alice", w.user = "fallback-user"; })});
    // Trimming covers Unicode blanks too, here a no-break space, an em space and an ideographic
    // space.
    v.push_back({"names with blanks around them",
                 {{with([](LinuxOutput& o) { o.names = "\u00a0 web01 \t\n\u2003alice\u3000"; }).text()}}, kLinux});
    // A longer row of dashes is not a separator. The banner becomes part of the first section,
    // where the "cpu " line is still found.
    v.push_back({"a profile's banner of dashes before the output", {{"------------\nWelcome!\n" + linux}}, kLinux});
    v.push_back({"CR LF line ends", {{with([](LinuxOutput& o) { o.eol = "\r\n"; }).text()}}, kLinux});
    v.push_back({"empty output", {{""}}, Want{}});
    // The separators are all there but four sections before the disk line are empty, as is the
    // load, so the disk and the names must keep their places.
    v.push_back({"macOS-like output: df, names, the rest missing",
                 {{"---\n---\n---\n---\n/dev/disk3s1s1   971350180  9491744 818813848     2%    /\n---\n---\nmac.local\nbob\n"}},
                 Want{.disk_used = 9491744, .disk_total = 971350180, .host = "mac.local", .user = "bob"}});
    // Sections that never came read as empty, which also brings in both fallback names.
    v.push_back({"fewer sections: the rest empty", {{"cpu  1 1 1 1\n---\nMemTotal: 8 kB\n"}},
                 Want{.mem_used = 8, .mem_total = 8}});
    return v;
  }();
  return all;
}

class StatsParser : public ::testing::TestWithParam<std::size_t> {};

// Feeds a case's samples in order through one fresh baseline, which the parser updates on each
// call, and compares the last result.
TEST_P(StatsParser, ReadsTheOutputAgainstTheBaseline) {
  const Case& c = cases()[GetParam()];
  SCOPED_TRACE(c.name);
  StatsBaseline baseline;
  // The time is made up and moved by hand, so the rates come out exact however slowly the test
  // runs.
  auto now = StatsClock::time_point{} + 1000s;
  HostStats s;
  for (const auto& step : c.steps) {
    now += step.after;
    s = parse_host_stats(step.output, baseline, now, "conn-1", {"fallback.example", "fallback-user"});
  }
  EXPECT_EQ(s.connection_id, "conn-1");
  EXPECT_DOUBLE_EQ(s.cpu_percent, c.want.cpu);
  EXPECT_EQ(s.mem_used_kb, c.want.mem_used);
  EXPECT_EQ(s.mem_total_kb, c.want.mem_total);
  EXPECT_DOUBLE_EQ(s.net_rx_rate, c.want.rx);
  EXPECT_DOUBLE_EQ(s.net_tx_rate, c.want.tx);
  EXPECT_EQ(s.uptime_secs, c.want.uptime);
  EXPECT_EQ(s.disk_used_kb, c.want.disk_used);
  EXPECT_EQ(s.disk_total_kb, c.want.disk_total);
  EXPECT_EQ(std::vector<double>(std::begin(s.load_avg), std::end(s.load_avg)), c.want.load);
  EXPECT_EQ(s.hostname, c.want.host);
  EXPECT_EQ(s.username, c.want.user);
  // Each case's result must also turn into JSON text without throwing, whatever names the host
  // printed.
  EXPECT_NO_THROW((void)to_json(s).dump());
}

INSTANTIATE_TEST_SUITE_P(Table, StatsParser, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           // GoogleTest allows only letters, digits and underscores in these names
                           // and needs them unique. The index in front keeps repeated names such
                           // as "uptime" apart; the first case becomes 0_linux__first_sample.
                           std::string n = std::to_string(info.param) + "_";
                           for (char ch : std::string(cases()[info.param].name))
                             n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

// The Part's split would cut these at the "---" inside a line and shift every section.
TEST(StatsParser, OnlyWholeSeparatorLinesSplit) {
  StatsBaseline b;
  LinuxOutput o;
  o.names = "web---01\nalice";
  auto s = parse_host_stats(o.text(), b, StatsClock::now(), "c", {"h", "u"});
  EXPECT_EQ(s.uptime_secs, 12345u);
  EXPECT_EQ(s.hostname, "web---01");
  // Pins the order and spelling of the keys as well as the values. Rates and percentages are
  // floats, so a zero is written as 0.0.
  EXPECT_EQ(to_json(s).dump(),
            R"({"connectionId":"c","cpuPercent":0.0,"memUsedKb":1024000,"memTotalKb":2048000,"netRxRate":0.0,)"
            R"("netTxRate":0.0,"uptimeSecs":12345,"diskUsedKb":250000,"diskTotalKb":1000000,)"
            R"("loadAvg":[0.5,0.25,0.1],"hostname":"web---01","username":"alice"})");
}

}  // namespace
}  // namespace hv
