/*
 * Probes one host and returns the outcome as a PingResult, and also builds the label and page
 * address of that host's window. ping_once hands a request to icmp_probe, which runs the system's
 * ping program and reads its output, or to tcp_probe, which resolves the name and then connects.
 * Both clamp the time-out first and race their work against a timer, and the failures they check
 * for come back as a result with ok false and a message.
 */
#include "ping/ping.h"

#include <signal.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "lib/app_error.h"
#include "lib/child_process.h"
#include "lib/encoding.h"
#include "lib/one_shot.h"
#include "lib/resolver.h"

namespace hv {

namespace jr {
Expected<ping::Mode, std::string> Reader<ping::Mode>::read(const Json& v) {
  if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
  const auto& text = v.get_ref<const std::string&>();
  // The match is exact and case-sensitive, so "ICMP" is refused as an unknown variant.
  if (text == "icmp") return ping::Mode::Icmp;
  if (text == "tcp") return ping::Mode::Tcp;
  return unexpected(fmt::format("unknown variant `{}`, expected `icmp` or `tcp`", text));
}
}  // namespace jr

namespace ping {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The ping program's own reply wait bounds its run; this much more is left for it to start,
// print and exit before it is killed.
constexpr auto kProgramGrace = 2s;

bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_digit_or_dot(char c) { return (c >= '0' && c <= '9') || c == '.'; }

PingResult failed(std::string message) { return PingResult{false, std::nullopt, false, std::move(message)}; }

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The system's sentence for a failed socket or child operation.
std::string os_error_text(const boost::system::error_code& ec) {
  // Only system errors carry an errno value that io_errno can word; other categories, such as
  // asio's own, number their errors differently and supply their own text.
  if (ec.category() == boost::system::system_category()) return AppError::io_errno(ec.value()).message();
  return ec.message();
}

// A run of digits and dots read as a decimal number, the whole run or nothing. A run too
// long to be a finite double is no time.
std::optional<double> read_decimal(std::string_view run) {
  double v = 0;
  auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), v, std::chars_format::fixed);
  // Parsing "1.2.3" stops at the second dot, short of the run's end, so it gives none rather than
  // 1.2.
  if (ec != std::errc() || end != run.data() + run.size()) return std::nullopt;
  return v;
}

}  // namespace

OrderedJson to_json(const PingResult& r) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = r.ok;
  j["rttMs"] = r.rtt_ms ? OrderedJson(*r.rtt_ms) : OrderedJson(nullptr);
  j["measured"] = r.measured;
  j["message"] = r.message;
  return j;
}

std::string to_window_label_part(std::string_view text) {
  // Repairing the text first lets the loop step by whole characters: a two-byte letter such as "é"
  // gives one "-", not two.
  std::string valid = utf8_lossy(text);
  std::string out;
  std::size_t pos = 0;
  while (pos < valid.size()) {
    char32_t c = utf8_next(valid, pos);
    out.push_back(ascii_alnum(c) ? static_cast<char>(c) : '-');
  }
  return out;
}

std::uint32_t label_hash(std::string_view bytes) {
  // These are the low halves of the 64-bit offset basis and prime. The low 32 bits of an xor or a
  // product depend only on the low 32 bits of its operands, so 32-bit wrapping arithmetic gives
  // the same result. Empty input returns the starting value, 84222325.
  std::uint32_t h = 0x84222325u;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x1b3u;
  }
  return h;
}

std::string ping_window_label(std::string_view host) {
  // The hash is taken over the original bytes, because the readable part loses differences: "a.b"
  // and "a-b" both become "a-b" there and only the hash separates them.
  return fmt::format("{}-{:08x}", to_window_label_part(host), label_hash(host));
}

std::string ping_window_name(std::string_view host) { return "ping-" + ping_window_label(host); }

std::string ping_window_address(std::string_view host, std::string_view title, std::uint64_t timeout_secs,
                                std::uint16_t port) {
  return fmt::format("index.html?ping={}&title={}&timeout={}&port={}", percent_encode_query_value(host),
                     percent_encode_query_value(title), timeout_secs, port);
}

std::uint64_t clamp_timeout(std::uint64_t timeout_secs) { return std::clamp<std::uint64_t>(timeout_secs, 1, 60); }

std::vector<std::string> ping_program_args(std::string_view host, std::uint64_t timeout_secs) {
  return {"-n", "-c", "1", "-W", std::to_string(clamp_timeout(timeout_secs)), "--", std::string(host)};
}

std::optional<double> parse_ping_time(std::string_view input) {
  std::string text = utf8_lossy(input);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The whole text is searched for "=" before "<" is tried. In "icmp_seq=1 ttl=64 time=0.082 ms"
  // the runs 1 and 64 are passed over because no "ms" follows them, and 0.082 is returned.
  // "time<1ms" is found in the second pass and gives 1.
  for (char sep : {'=', '<'}) {
    for (std::size_t at = text.find(sep); at != std::string::npos; at = text.find(sep, at + 1)) {
      std::size_t begin = at + 1, end = begin;
      while (end < text.size() && ascii_digit_or_dot(text[end])) ++end;
      if (end == begin) continue;
      std::size_t pos = end;
      while (pos < text.size()) {
        std::size_t next = pos;
        // The decoder advances next, not pos, so pos still points at the first character that is
        // not white space when the unit is compared.
        if (!is_unicode_whitespace(utf8_next(text, next))) break;
        pos = next;
      }
      if (std::string_view(text).substr(pos, 2) != "ms") continue;
      // A run that is not a valid number, such as "1.2.3", does not end the search; the next
      // separator is tried.
      if (auto v = read_decimal(std::string_view(text).substr(begin, end - begin))) return v;
    }
  }
  return std::nullopt;
}

std::optional<std::string> next_nonempty_piece(std::string_view input) {
  std::string text = utf8_lossy(input);
  std::string_view rest = text;
  while (true) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode(line);
    if (!line.empty()) return std::string(line);
    // Without a line feed the piece just examined was the last one, so the search ends here;
    // otherwise the remainder after the line feed is taken up.
    if (nl == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(nl + 1);
  }
}

Task<PingResult> icmp_probe(std::string host, std::uint64_t timeout_secs) {
  using namespace asio::experimental::awaitable_operators;
  std::uint64_t t = clamp_timeout(timeout_secs);
  auto start = Clock::now();
  std::vector<std::string> argv{"ping"};
  auto args = ping_program_args(host, t);
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions options;
  options.null_stdin = true;
  options.capture_output = true;
  // The reply line is read in the C locale's words and number format.
  options.env = {{"LC_ALL", "C"}};
  // Spawning forks: a blocking step, and the guard counts from the moment it returns.
  auto spawn = [argv, options] { return ChildProcess::spawn(argv, options); };
  auto child = co_await run_blocking(std::move(spawn));
  if (!child) co_return failed("ping could not be started: " + AppError::io_errno(child.error()).message());

  auto ex = co_await asio::this_coro::executor;
  // The guard exceeds the program's own reply wait, so ping normally gets to report a missing
  // reply itself: a time-out of 5 gives it 7 seconds.
  asio::steady_timer guard(ex, std::chrono::seconds(t) + kProgramGrace);
  // Named before they are awaited (see run_blocking).
  auto run = child->wait_with_output();
  auto expiry = guard.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = co_await (std::move(run) || std::move(expiry));
  if (raced.index() == 1) {
    // The handle's end kills the whole group and reaps it.
    child->signal_group(SIGKILL);
    co_return failed("timed out");
  }
  // Counted from before the spawn, so this covers starting the program as well as its run; it is
  // reported only when the output holds no readable time.
  double elapsed = millis_since(start);
  auto& ended = std::get<0>(raced);
  if (!ended) co_return failed("ping could not be started: " + AppError::io_errno(ended.error()).message());
  // Standard output comes first, so on failure its first non-blank line is preferred to one from
  // standard error, and "no answer" is used when both are blank.
  std::string text = utf8_lossy(ended->out) + utf8_lossy(ended->err);
  if (!ended->exit.success()) co_return failed(next_nonempty_piece(text).value_or("no answer"));
  if (auto rtt = parse_ping_time(text)) co_return PingResult{true, *rtt, false, ""};
  // A successful exit counts as an answer even without a readable time; measured is set to mark
  // the figure as the whole run's length.
  co_return PingResult{true, elapsed, true, ""};
}

Task<PingResult> tcp_probe(std::string host, std::uint16_t port, std::uint64_t timeout_secs) {
  using namespace asio::experimental::awaitable_operators;
  auto limit = std::chrono::seconds(clamp_timeout(timeout_secs));
  auto start = Clock::now();
  // The look-up cannot be cancelled: it answers into a slot that is simply left behind when
  // the time runs out first.
  auto slot = std::make_shared<OneShot<ResolveOutcome>>();
  // The job holds its own share of the slot and its own copy of the host, so it can still finish
  // after this coroutine has returned.
  Runtime::global().blocking().submit([slot, host, port] { slot->set(resolve_host(host, port)); });
  auto resolved = co_await slot->wait(limit);
  if (!resolved) co_return failed("timed out resolving the name");
  if (!resolved->ok()) co_return failed(fmt::format("{} did not resolve: {}", host, resolved->error_text()));
  if (resolved->addrs.empty()) co_return failed(fmt::format("{} resolved to no address", host));

  // Only the first address is tried; a refused connect does not move on to the others.
  const auto& first = resolved->addrs.front();
  asio::ip::tcp::endpoint ep;
  // The length is checked before the copy, so the address cannot overrun the endpoint's storage.
  if (first.len > ep.capacity()) co_return failed(fmt::format("{} resolved to no address", host));
  std::memcpy(ep.data(), &first.addr, first.len);
  ep.resize(first.len);

  // Look-up and connect share one limit: with 5 seconds allowed and 2 spent resolving, 3 remain.
  // The floor of zero covers a look-up that used up everything.
  auto remaining = std::max(Clock::duration::zero(), limit - (Clock::now() - start));
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(ep.protocol(), ec);
  if (ec) co_return failed(os_error_text(ec));
  asio::steady_timer guard(ex, remaining);
  // Named before they are awaited (see run_blocking).
  auto connect = sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  auto expiry = guard.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = co_await (std::move(connect) || std::move(expiry));
  // Taken before the socket is closed, and counted from before the look-up, so the reported time
  // includes resolving the name.
  double elapsed = millis_since(start);
  sock.close(ec);
  if (raced.index() == 1) co_return failed("timed out");
  auto [connect_ec] = std::get<0>(raced);
  if (connect_ec) co_return failed(os_error_text(connect_ec));
  co_return PingResult{true, elapsed, false, ""};
}

Task<PingResult> ping_once(std::string host, std::uint64_t timeout_secs, Mode mode, std::uint16_t port) {
  // The port matters only here; an ICMP probe ignores it.
  if (mode == Mode::Tcp) co_return co_await tcp_probe(std::move(host), port, timeout_secs);
  co_return co_await icmp_probe(std::move(host), timeout_secs);
}

}  // namespace ping
}  // namespace hv
