/*
 * Turns the text printed by the statistics script into one HostStats record. The text is cut into
 * sections at its separator lines, and one reader per section fills its part of the record; input
 * that cannot be read leaves a zero or a fallback name instead of failing the sample. CPU share
 * and network rates are differences against the StatsBaseline, which the same readers then
 * overwrite, so samples of one host must be parsed in order with the same baseline. The number
 * readers accept a fixed plain form that does not depend on the locale.
 */
#include "stats/host_stats.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "lib/encoding.h"

namespace hv {

namespace {

// Must cover the indices used in parse_host_stats, 0 to 6, which are read without a bounds check.
constexpr std::size_t kSections = 7;

// Pieces between line feeds, each without one trailing carriage return.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

// The output cut at its separator lines, section n being the n-th piece. Only a line that
// is exactly "---" separates: interface and host names may hold "---", and a profile's
// banner of dashes is no separator either.
std::vector<std::string_view> sections_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t section_start = 0;
  std::size_t line_start = 0;
  for (;;) {
    auto nl = text.find('\n', line_start);
    std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
    auto line = text.substr(line_start, line_end - line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "---") {
      out.push_back(text.substr(section_start, line_start - section_start));
      // The next section starts at the separator's own line feed, which the trim below removes.
      // For "a\n---\nb" the pieces are "a\n" and "\nb", trimmed to "a" and "b".
      section_start = line_end;
    }
    if (nl == std::string_view::npos) break;
    line_start = nl + 1;
  }
  out.push_back(text.substr(section_start));
  out.resize(kSections);  // missing sections are empty, further ones are not looked at
  for (auto& s : out) s = trim_unicode(s);
  return out;
}

// Splits at runs of Unicode whitespace, so there are no empty tokens. The text is decoded one code
// point at a time, and a cut falls at the start of the whitespace character, not inside a
// multi-byte one.
std::vector<std::string_view> tokens_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t token_start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t here = pos;
    char32_t cp = utf8_next(text, pos);
    if (is_unicode_whitespace(cp)) {
      if (token_start != std::string_view::npos) out.push_back(text.substr(token_start, here - token_start));
      token_start = std::string_view::npos;
    } else if (token_start == std::string_view::npos) {
      token_start = here;
    }
  }
  if (token_start != std::string_view::npos) out.push_back(text.substr(token_start));
  return out;
}

// Tokens that do not read as numbers are left out, so a position in the result counts the readable
// numbers, not the columns.
std::vector<std::uint64_t> unsigned_numbers(const std::vector<std::string_view>& tokens, std::size_t from) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = from; i < tokens.size(); ++i)
    if (auto n = read_stats_unsigned(tokens[i])) out.push_back(*n);
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number whose magnitude a double cannot hold: whether it is too large (rather than too
// small), from where its first significant digit stands.
bool overflows(std::string_view mantissa, long long exponent) {
  auto point = mantissa.find('.');
  auto whole = mantissa.substr(0, point);
  auto first = whole.find_first_not_of('0');
  // Digits from the first nonzero one up to the point, plus the exponent, give the decimal
  // magnitude: "123.4e400" gives 3 + 400, which is positive, so too large.
  if (first != std::string_view::npos) return static_cast<long long>(whole.size() - first) + exponent > 0;
  auto fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  auto lead = fraction.find_first_not_of('0');
  // Zeros after the point lower the magnitude: "0.001e-400" gives -400 - 2, so too small. A
  // nonzero digit exists here because a zero mantissa is never out of range.
  return exponent - static_cast<long long>(lead) > 0;
}

// Percentage of the time since the last sample that was not idle. From total 1000 and idle 800 to
// 1200 and 900, the total grew by 200 and idle by 100, giving 50. Without an earlier total, or
// when the total has not grown, the answer is 0, which also keeps the division from a zero
// divisor.
double cpu_share(std::uint64_t total, std::uint64_t idle, const StatsBaseline& before) {
  if (before.cpu_total == 0 || total <= before.cpu_total) return 0;
  std::uint64_t d_total = total - before.cpu_total;
  std::uint64_t d_idle = idle >= before.cpu_idle ? idle - before.cpu_idle : 0;
  // Idle counters that grew more than the total leave nothing to call busy.
  if (d_idle > d_total) return 0;
  double share = static_cast<double>(d_total - d_idle) / static_cast<double>(d_total) * 100.0;
  return share > 100.0 ? 100.0 : share;
}

void read_cpu(std::string_view section, HostStats& s, StatsBaseline& b) {
  for (auto line : lines_of(section)) {
    // The trailing space picks the line that sums the processors; "cpu0" and the like do not
    // match. Searching for it also passes over text printed before the script's own output.
    if (line.substr(0, 4) != "cpu ") continue;
    auto n = unsigned_numbers(tokens_of(line), 1);
    // Too few fields leave both the percentage and the baseline untouched, so the next good sample
    // is measured from the last good one.
    if (n.size() < 4) return;
    std::uint64_t total = 0;
    for (auto v : n) total += v;  // wraps, as the counters do
    // The fourth number is idle time and the fifth is I/O wait, which counts as idle and may be
    // absent.
    std::uint64_t idle = n[3] + (n.size() > 4 ? n[4] : 0);
    s.cpu_percent = cpu_share(total, idle, b);
    b.cpu_total = total;
    b.cpu_idle = idle;
    return;
  }
}

void read_memory(std::string_view section, HostStats& s) {
  std::uint64_t total = 0, available = 0;
  for (auto line : lines_of(section)) {
    auto t = tokens_of(line);
    if (t.empty()) continue;
    std::uint64_t value = t.size() > 1 ? read_stats_unsigned(t[1]).value_or(0) : 0;
    if (t[0] == "MemTotal:") total = value;
    else if (t[0] == "MemAvailable:") available = value;
  }
  s.mem_total_kb = total;
  // Unsigned subtraction would wrap to a huge number if more were available than the total, so
  // that case gives 0.
  s.mem_used_kb = total >= available ? total - available : 0;
}

// Sums the byte counters over the interfaces and divides their growth by the elapsed seconds: 1000
// bytes before and 5000 now over 2 s give 2000 per second. A sum that went down, as after a
// counter reset, gives a rate of 0.
void read_network(std::string_view section, std::optional<double> elapsed, StatsClock::time_point now, HostStats& s,
                  StatsBaseline& b) {
  std::uint64_t rx = 0, tx = 0;
  for (auto line : lines_of(section)) {
    // The cut is made at the colon because the first counter may follow it without a space.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (trim_unicode(line.substr(0, colon)) == "lo") continue;
    auto n = unsigned_numbers(tokens_of(line.substr(colon + 1)), 0);
    // Number 0 is bytes received and number 8 is bytes sent, so nine are needed.
    if (n.size() <= 8) continue;
    rx += n[0];
    tx += n[8];
  }
  // Zero sums in the baseline mean there is nothing to compare with; the whole count since boot
  // would otherwise show up as one burst.
  if (elapsed && *elapsed > 0 && (b.rx_bytes != 0 || b.tx_bytes != 0)) {
    s.net_rx_rate = static_cast<double>(rx >= b.rx_bytes ? rx - b.rx_bytes : 0) / *elapsed;
    s.net_tx_rate = static_cast<double>(tx >= b.tx_bytes ? tx - b.tx_bytes : 0) / *elapsed;
  }
  // Stored even when no rate was computed, so that the next sample has a starting point.
  b.rx_bytes = rx;
  b.tx_bytes = tx;
  b.sampled_at = now;
}

std::uint64_t read_uptime(std::string_view section) {
  auto t = tokens_of(section);
  if (t.empty()) return 0;
  // The first field holds seconds with a fraction, which the cast below drops: "12345.67" gives
  // 12345.
  auto v = read_stats_float(t[0]);
  // The cast is defined only for values inside the range, so the ends are taken first.
  if (!v || !(*v >= 0)) return 0;
  if (*v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(*v);
}

void read_disk(std::string_view section, HostStats& s) {
  auto t = tokens_of(section);
  if (t.size() < 4) return;
  std::size_t total = 1, used = 2;
  // A source name with spaces in it (df -P prints it as it is) shifts the tokens; counted
  // from the mount point "/" they stay where they are.
  if (t.size() >= 6 && section.back() == '/') {
    // For "my share 100 40 60 40% /" there are 7 tokens, so the total is token 2 (100) and the
    // used size token 3 (40). With 6 tokens this gives the usual 1 and 2.
    total = t.size() - 5;
    used = t.size() - 4;
  }
  s.disk_total_kb = read_stats_unsigned(t[total]).value_or(0);
  s.disk_used_kb = read_stats_unsigned(t[used]).value_or(0);
}

void read_load(std::string_view section, HostStats& s) {
  auto t = tokens_of(section);
  double kept[3];
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.size() && i < 3; ++i) {
    // JSON has no infinity: a load too large for a double counts as unread.
    auto v = read_stats_float(t[i]);
    if (v && std::isfinite(*v)) kept[n++] = *v;
  }
  // The three averages are taken together or not at all; one unreadable value leaves the zeros in
  // place.
  if (n != 3) return;
  for (std::size_t i = 0; i < 3; ++i) s.load_avg[i] = kept[i];
}

void read_names(std::string_view section, StatsFallbackNames fallback, HostStats& s) {
  auto lines = lines_of(section);
  // lines_of gives at least one line, so the first exists even when the section is empty; both
  // names then come from the fallback.
  auto host = trim_unicode(lines[0]);
  auto user = lines.size() > 1 ? trim_unicode(lines[1]) : std::string_view();
  s.hostname = std::string(host.empty() ? fallback.host : host);
  s.username = std::string(user.empty() ? fallback.user : user);
}

}  // namespace

std::optional<std::uint64_t> read_stats_unsigned(std::string_view token) {
  // from_chars does not accept a leading "+", so it is removed first.
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  for (char c : token)
    if (!is_digit(c)) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  // Reached with digits only, so the failure left to catch is a value above 64 bits:
  // "18446744073709551616" is refused, not cut down.
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return v;
}

// Checks the form by hand, converts the part after the sign and puts the sign back at the end.
std::optional<double> read_stats_float(std::string_view token) {
  bool negative = false;
  std::string_view body = token;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // The form is checked here: from_chars would also take "inf", "nan" and hex digits after
  // a "0x" in some forms, and strtod reads by the locale.
  std::size_t i = 0, digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
  if (digits == 0) return std::nullopt;
  std::string_view mantissa = body.substr(0, i);
  long long exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    std::size_t j = i + 1;
    bool exp_negative = false;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) exp_negative = body[j++] == '-';
    std::size_t exp_start = j;
    while (j < body.size() && is_digit(body[j])) {
      // Stops growing at seven digits, which keeps a long exponent from overflowing while still
      // being far beyond a double's range. The remaining digits are still consumed.
      if (exponent < 1'000'000) exponent = exponent * 10 + (body[j] - '0');
      ++j;
    }
    if (j == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
    i = j;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports too large and too small with the same error and stores no value, so the
    // two are told apart here.
    v = overflows(mantissa, exponent) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

HostStats parse_host_stats(std::string_view output, StatsBaseline& baseline, StatsClock::time_point now,
                           std::string_view connection_id, StatsFallbackNames fallback) {
  HostStats s;
  s.connection_id = std::string(connection_id);
  auto sections = sections_of(output);
  std::optional<double> elapsed;
  if (baseline.sampled_at) {
    auto d = now - *baseline.sampled_at;
    // The elapsed time is taken before read_network replaces sampled_at. A clock reading older
    // than the baseline counts as 0 s, which gives no rates.
    elapsed = d.count() < 0 ? 0.0 : std::chrono::duration<double>(d).count();
  }
  read_cpu(sections[0], s, baseline);
  read_memory(sections[1], s);
  read_network(sections[2], elapsed, now, s, baseline);
  s.uptime_secs = read_uptime(sections[3]);
  read_disk(sections[4], s);
  read_load(sections[5], s);
  read_names(sections[6], fallback, s);
  return s;
}

// The doubles in a parsed record are finite, as JSON needs: the share is capped, rates divide by a
// positive time, and infinite loads are dropped by read_load.
OrderedJson to_json(const HostStats& s) {
  OrderedJson j;
  j["connectionId"] = s.connection_id;
  j["cpuPercent"] = s.cpu_percent;
  j["memUsedKb"] = s.mem_used_kb;
  j["memTotalKb"] = s.mem_total_kb;
  j["netRxRate"] = s.net_rx_rate;
  j["netTxRate"] = s.net_tx_rate;
  j["uptimeSecs"] = s.uptime_secs;
  j["diskUsedKb"] = s.disk_used_kb;
  j["diskTotalKb"] = s.disk_total_kb;
  j["loadAvg"] = OrderedJson::array({s.load_avg[0], s.load_avg[1], s.load_avg[2]});
  j["hostname"] = s.hostname;
  j["username"] = s.username;
  return j;
}

}  // namespace hv
