// Dynamic tunnels (the SOCKS5 side) against a real sshd: curl and PySocks fetch from a local
// web server through the tunnel, and a table of raw greetings and requests is checked
// against the replies and against what sshd says it was asked to connect to.
#include <gtest/gtest.h>

#include <thread>

#include "tunnel/tunnel_harness.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using namespace hv::test;

using Bytes = std::string;

// Our own SOCKS client never reads more than the reply's ten bytes before it writes.
const Bytes kGreetNoAuth("\x05\x01\x00", 3);
const Bytes kReplyOk("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
const Bytes kMethodOk("\x05\x00", 2);

// High byte first, as SOCKS sends ports: 8022 is 0x1F56 and becomes the bytes 1F 56.
Bytes port_bytes(std::uint16_t p) { return Bytes{static_cast<char>(p >> 8), static_cast<char>(p & 0xFF)}; }
Bytes connect_ipv4_loopback(std::uint16_t p) { return Bytes("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + port_bytes(p); }
// kReplyOk with its second byte replaced by the code, so a refusal has ten bytes too.
Bytes reply(std::uint8_t rep) { return Bytes("\x05", 1) + static_cast<char>(rep) + Bytes("\x00\x01\x00\x00\x00\x00\x00\x00", 8); }

// The two sshd servers are shared by a whole suite, while each test gets its own t_. RawSocks
// inherits the static set-up, so its suite starts and deletes a pair of its own; suites run one
// after another, so the shared pointers never serve two at once.
class DynamicTunnel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new SshdFixture();
    SshdOptions strict;
    // Only port 1 may be connected to, so the login and the tunnel's start succeed and the refusal
    // comes later, when a client asks for the echo server's port.
    strict.config = {"PermitOpen 127.0.0.1:1"};
    strict_ = new SshdFixture(strict);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete strict_;
    server_ = strict_ = nullptr;
  }

  // A dynamic tunnel on the connection to `server`; its local port.
  std::uint16_t start_on(SshdFixture& server, const std::string& id) {
    auto conn = t_.connect(server);
    auto port = free_port();
    // The destination stays empty with port 0, because each SOCKS request brings its own.
    auto a = t_.start(tunnel_spec(id, "dynamic", "127.0.0.1", port, "", 0, conn));
    // gtest's ASSERT macros need a function returning void; an exception ends the test as a
    // failure from here as well.
    if (!a.ok) throw std::runtime_error("tunnel_start: " + a.error());
    return port;
  }

  static SshdFixture* server_;
  static SshdFixture* strict_;
  TunnelApp t_;
};
SshdFixture* DynamicTunnel::server_ = nullptr;
SshdFixture* DynamicTunnel::strict_ = nullptr;

// An inherited no_proxy that covers localhost would make curl connect directly, and the test would
// pass without using the tunnel.
ProcessOptions without_proxy_settings() {
  ProcessOptions o;
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "no_proxy",
                        "NO_PROXY"})
    o.env[v] = std::nullopt;
  // Longer than curl's own limit of 20 seconds, so a stalled fetch ends with curl's message.
  o.timeout = 30s;
  return o;
}

TEST_F(DynamicTunnel, CurlFetchesThroughBothForms) {
  const std::string body(200 * 1024, 'w');
  // The handler borrows body, which is declared first and so outlives the server.
  LocalServer web([&](int c) { serve_http(c, body); });
  auto port = start_on(*server_, "d1");
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  const std::string url_ip = "http://127.0.0.1:" + std::to_string(web.port()) + "/";
  const std::string url_name = "http://localhost:" + std::to_string(web.port()) + "/";
  // With --socks5 curl sends an IPv4 address in its request, the other address form from the name
  // sent below.
  auto ip = run_process({"curl", "-sS", "--max-time", "20", "--socks5", proxy, url_ip}, without_proxy_settings());
  ASSERT_TRUE(ip.ok()) << ip.describe();
  // Compared inside EXPECT_TRUE so that a mismatch prints the size instead of 200 KiB of text.
  EXPECT_TRUE(ip.out == body) << ip.out.size();
  auto name = run_process({"curl", "-sS", "--max-time", "20", "--socks5-hostname", proxy, url_name},
                          without_proxy_settings());
  ASSERT_TRUE(name.ok()) << name.describe();
  EXPECT_TRUE(name.out == body) << name.out.size();
  // With --socks5-hostname the name went to the server unresolved.
  EXPECT_NE(server_->log().find("target localhost port " + std::to_string(web.port())), std::string::npos);
  EXPECT_TRUE(t_.stop("d1").ok);
}

TEST_F(DynamicTunnel, PySocksFetchesByAddressAndByName) {
  LocalServer web([&](int c) { serve_http(c, "hello through socks"); });
  auto port = start_on(*server_, "d2");
  // rdns=False sends an address and rdns=True the name. The read loop ends only when the web
  // server's end of data comes through the tunnel; otherwise the 20 second timeout raises and the
  // script fails.
  const std::string script = R"(
import socks, sys
port, web = int(sys.argv[1]), int(sys.argv[2])
for host, rdns in (("127.0.0.1", False), ("localhost", True)):
    s = socks.socksocket()
    s.set_proxy(socks.SOCKS5, "127.0.0.1", port, rdns=rdns)
    s.settimeout(20)
    s.connect((host, web))
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    sys.stdout.write(data.split(b"\r\n\r\n", 1)[1].decode() + "\n")
)";
  auto r = run_process({"/usr/bin/python3", "-c", script, std::to_string(port), std::to_string(web.port())},
                       without_proxy_settings());
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.out, "hello through socks\nhello through socks\n");
  EXPECT_TRUE(t_.stop("d2").ok);
}

// One row of the table below. Rows are filled by position, so the order of the fields matters, and
// trailing ones left out keep their defaults.
struct RawCase {
  std::string name;
  // What the client sends, given the port of the echo server.
  std::function<Bytes(std::uint16_t echo_port)> send;
  Bytes expect;              // the whole answer before the end (or before the echo)
  // Also decides whether the echo server must have accepted one connection or none.
  bool forwarded = false;    // then "ping" is echoed back through the tunnel
  std::string log;           // a fragment sshd's log must hold ({port}: the echo port)
  bool strict = false;       // against the server whose PermitOpen refuses everything useful
  bool close_early = false;  // the client closes its sending side after its bytes
};

// gtest finds this by argument lookup and prints the case's name instead of the object's raw
// bytes.
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class RawSocks : public DynamicTunnel, public ::testing::WithParamInterface<RawCase> {};

// Replaces the first marker only; text without one comes back unchanged.
std::string fill_port(std::string s, std::uint16_t port) {
  auto at = s.find("{port}");
  if (at != std::string::npos) s.replace(at, 6, std::to_string(port));
  return s;
}

TEST_P(RawSocks, AnswersAsTheProtocolSays) {
  const auto& c = GetParam();
  LocalServer echo([](int s) { echo_then_trailer(s, ""); });
  SshdFixture& server = c.strict ? *strict_ : *server_;
  auto port = start_on(server, "raw");
  int s = connect_local(port);
  ASSERT_GE(s, 0);
  const Bytes out = c.send(echo.port());
  // A forwarded case sends its first data at once with the request: nothing of it may be
  // swallowed by the handshake.
  ASSERT_TRUE(write_all(s, c.forwarded ? out + "ping" : out));
  // The socket stays readable, so the test can still see what the tunnel answers to a message cut
  // short.
  if (c.close_early) ::shutdown(s, SHUT_WR);
  EXPECT_EQ(read_exactly(s, c.expect.size()), c.expect);
  if (c.forwarded) {
    EXPECT_EQ(read_exactly(s, 4), "ping");
    ::shutdown(s, SHUT_WR);
  }
  // Unless the case is forwarded or closes early, the client has not ended its side, so the tunnel
  // must close by itself. A reset counts too, since closing a socket with unread bytes can send
  // one.
  auto rest = read_to_end(s);
  ::close(s);
  EXPECT_EQ(rest.data, "");
  EXPECT_TRUE(rest.eof || rest.reset) << "the connection was left open";
  // The log is shared by the suite's cases; the echo port in the fragment ties the match to this
  // one.
  if (!c.log.empty()) {
    auto want = fill_port(c.log, echo.port());
    EXPECT_NE(server.log().find(want), std::string::npos) << want << "\n" << server.log();
  }
  EXPECT_EQ(echo.accepted(), c.forwarded ? 1 : 0);
  EXPECT_TRUE(t_.stop("raw").ok);
}

// "PasswordThenNoAuth" offers methods 2 and 0 and must get 0. The version byte is checked in the
// greeting but not in the request, hence the two Version4 rows. Fifteen zeros and a 1 make ::1. In
// "InvalidUtf8Name" the byte FF reaches sshd as U+FFFD, whose UTF-8 bytes EF BF BD its log shows
// in octal as \357\277\275. "CloseInTheGreeting" announces two methods but sends one;
// "CloseInTheRequest" stops after five of ten bytes, so only the method answer arrives.
INSTANTIATE_TEST_SUITE_P(
    DynamicTunnel, RawSocks,
    ::testing::Values(
        RawCase{"NoAuthOffered", [](auto p) { return kGreetNoAuth + connect_ipv4_loopback(p); }, kMethodOk + kReplyOk,
                true, "originator 127.0.0.1 port 0, target 127.0.0.1 port {port}"},
        RawCase{"PasswordOnlyIsRefused", [](auto) { return Bytes("\x05\x01\x02", 3); }, Bytes("\x05\xFF", 2), false, ""},
        RawCase{"NoMethodsIsRefused", [](auto) { return Bytes("\x05\x00", 2); }, Bytes("\x05\xFF", 2), false, ""},
        RawCase{"PasswordThenNoAuth",
                [](auto p) { return Bytes("\x05\x02\x02\x00", 4) + connect_ipv4_loopback(p); }, kMethodOk + kReplyOk,
                true, ""},
        RawCase{"Version4GreetingGetsNothing", [](auto) { return Bytes("\x04\x01\x00", 3); }, "", false, ""},
        RawCase{"Version4RequestIsServed",
                [](auto p) { return kGreetNoAuth + Bytes("\x04\x01\x00\x01\x7f\x00\x00\x01", 8) + port_bytes(p); },
                kMethodOk + kReplyOk, true, ""},
        RawCase{"Bind", [](auto p) { return kGreetNoAuth + Bytes("\x05\x02\x00\x01\x7f\x00\x00\x01", 8) + port_bytes(p); },
                kMethodOk + reply(0x07), false, ""},
        RawCase{"UdpAssociate",
                [](auto p) { return kGreetNoAuth + Bytes("\x05\x03\x00\x01\x7f\x00\x00\x01", 8) + port_bytes(p); },
                kMethodOk + reply(0x07), false, ""},
        RawCase{"AddressType2", [](auto) { return kGreetNoAuth + Bytes("\x05\x01\x00\x02\x01\x02\x03\x04\x00\x50", 10); },
                kMethodOk + reply(0x08), false, ""},
        RawCase{"Ipv6LoopbackAsShortText",
                [](auto p) { return kGreetNoAuth + Bytes("\x05\x01\x00\x04", 4) + Bytes(15, '\0') + "\x01" + port_bytes(p); },
                kMethodOk + reply(0x05), false, "target ::1 port {port}"},
        RawCase{"InvalidUtf8Name",
                [](auto p) { return kGreetNoAuth + Bytes("\x05\x01\x00\x03\x05no\xFFpe", 10) + port_bytes(p); },
                kMethodOk + reply(0x05), false, R"(target no\357\277\275pe port {port})"},
        RawCase{"EmptyName", [](auto p) { return kGreetNoAuth + Bytes("\x05\x01\x00\x03\x00", 5) + port_bytes(p); },
                kMethodOk + reply(0x05), false, "target  port {port}"},
        RawCase{"PermitOpenRefusal", [](auto p) { return kGreetNoAuth + connect_ipv4_loopback(p); },
                kMethodOk + reply(0x05), false, "to connect to host 127.0.0.1 port {port}, but the request was denied",
                true},
        RawCase{"CloseInTheGreeting", [](auto) { return Bytes("\x05\x02\x00", 3); }, "", false, "", false, true},
        RawCase{"CloseInTheRequest", [](auto) { return kGreetNoAuth + Bytes("\x05\x01\x00\x01\x7f", 5); }, kMethodOk,
                false, "", false, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace hv
