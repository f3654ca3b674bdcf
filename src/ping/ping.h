// The ping window and its probes. `open_ping_window` opens (or focuses) a small window for
// one host, whose page paces repeated `ping_once` calls; each call is one probe: an ICMP
// echo through the system's iputils `ping`, or a TCP connect timed by us. Both probes go
// straight from this machine (never through the WireGuard tunnel or a connection's jump
// hosts), and nothing is kept between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"
#include "lib/json_reader.h"
#include "lib/runtime.h"

namespace hv {

namespace ping {

// How `ping_once` probes: an ICMP echo through the system ping program, or a TCP connect.
enum class Mode { Icmp, Tcp };

struct PingResult {
  bool ok = false;
  std::optional<double> rtt_ms;  // none whenever ok is false
  bool measured = false;         // the ICMP time is the program's whole run, not its report
  std::string message;           // empty when ok; otherwise why the probe failed
};
OrderedJson to_json(const PingResult& r);

// The port a TCP probe without one connects to.
constexpr std::uint16_t kDefaultPort = 22;

// Every character that is not an ASCII letter or digit becomes one "-", whatever its length
// in bytes (invalid UTF-8 counts as one character per maximal invalid subpart).
std::string to_window_label_part(std::string_view text);
// The low 32 bits of 64-bit FNV-1a over the bytes.
std::uint32_t label_hash(std::string_view bytes);
// to_window_label_part(host) "-" and the hash as 8 lower-case hexadecimal digits.
std::string ping_window_label(std::string_view host);
// "ping-" and ping_window_label(host): the label of the host's ping window.
std::string ping_window_name(std::string_view host);
// "index.html?ping={}&title={}&timeout={}&port={}" with host and title percent-encoded.
std::string ping_window_address(std::string_view host, std::string_view title, std::uint64_t timeout_secs,
                                std::uint16_t port);

// The probe's time-out in seconds: 0 becomes 1, more than 60 becomes 60.
std::uint64_t clamp_timeout(std::uint64_t timeout_secs);
// iputils ping's arguments after its name: one echo, a reply wait of `timeout_secs` (as
// clamped), numeric output, and "--" so that a host beginning with "-" stays a host.
std::vector<std::string> ping_program_args(std::string_view host, std::uint64_t timeout_secs);
// The round-trip time of a ping reply ("time=0.082 ms", "time<1ms"), or none.
std::optional<double> parse_ping_time(std::string_view text);
// The first line that is not empty once trimmed, trimmed; or none.
std::optional<std::string> next_nonempty_piece(std::string_view text);

// One probe. Never fails: every outcome is a PingResult.
Task<PingResult> ping_once(std::string host, std::uint64_t timeout_secs, Mode mode, std::uint16_t port);
Task<PingResult> icmp_probe(std::string host, std::uint64_t timeout_secs);
Task<PingResult> tcp_probe(std::string host, std::uint16_t port, std::uint64_t timeout_secs);

}  // namespace ping

namespace jr {
template <>
struct Reader<ping::Mode> {
  static Expected<ping::Mode, std::string> read(const Json& v);
};
}  // namespace jr

}  // namespace hv
