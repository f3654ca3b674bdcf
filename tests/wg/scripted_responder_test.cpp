// The netstack task against a scripted WireGuard responder on 127.0.0.1, which checks our
// handshake with keys it derives itself and does what wireguard-go will not do on demand:
// a cookie reply, a replayed transport message, garbled datagrams and silence.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fixtures/subprocess.h"
#include "lib/encoding.h"
#include "lib/secure_buffer.h"
#include "support/run_task.h"
#include "support/stderr_file.h"
#include "wg/crypto.h"
#include "wg/netstack.h"
#include "wg/wg_tunnel.h"

namespace hv {
namespace {

using namespace std::chrono_literals;

// One scripted conversation and what both ends must report. `mode` selects the script's behaviour
// and also names the test, so it must be a valid test name.
struct ResponderCase {
  const char* mode;
  bool preshared_key;
  // What the responder reports, in this order.
  std::vector<std::string> responder_lines;
  // What our task writes to standard error.
  std::vector<std::string> our_lines;
  // Compared for equality, so 0 states that no such line may appear.
  int undecryptable_details;  // "wg: undecryptable datagram: " lines
  bool handshake;             // whether the status ends with a session
};

// Found by GoogleTest through the argument's namespace, so failures show the mode instead of the
// struct's bytes.
void PrintTo(const ResponderCase& c, std::ostream* os) { *os << c.mode; }

// Runs the Python responder as a child process for the object's lifetime. The two sides share no
// channel but the log file: the script's port and public key are read from it, and so is its
// progress.
class ScriptedResponder {
 public:
  ScriptedResponder(const std::string& mode, const std::string& our_public, const std::string& psk) {
    std::vector<std::string> argv{"/usr/bin/python3", HALVARAN_FIXTURES_DIR "/wg_scripted_responder.py", mode, our_public};
    // The preshared key is an optional last argument; an empty one is left out rather than passed
    // as an empty string.
    if (!psk.empty()) argv.push_back(psk);
    daemon_ = test::spawn_daemon(argv, log_path());
    if (!wait_for("ready ", 10s)) {
      // A constructor cannot use ASSERT, so it records the failure and returns with port_ still 0,
      // which the test checks before going on.
      ADD_FAILURE() << "the responder did not start: " << log();
      return;
    }
    auto text = log();
    // Skips whatever was logged before the line "ready <port> <public key>" and splits that line
    // at its blanks.
    std::istringstream first(text.substr(text.find("ready ")));
    std::string word;
    first >> word >> port_ >> public_key_;
  }
  ~ScriptedResponder() { test::stop_daemon(daemon_, 1s); }
  // Each object stops its daemon when destroyed, so a copy would stop a process that the other
  // still uses.
  ScriptedResponder(const ScriptedResponder&) = delete;
  ScriptedResponder& operator=(const ScriptedResponder&) = delete;

  std::string log() const { return test::read_text_file(log_path()); }
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Reads the whole log again on each pass and looks before it checks the time, so text that is
    // already there is found even with a limit of zero.
    while (log().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  int port() const { return port_; }
  const std::string& public_key() const { return public_key_; }

 private:
  std::filesystem::path log_path() const { return dir_ / "responder.log"; }
  // Declared before daemon_, so the directory with the log is removed after the daemon member is
  // gone.
  test::TempDir dir_{"hv-wg-responder"};
  test::Daemon daemon_;
  int port_ = 0;
  std::string public_key_;
};

std::string fresh_key() {
  wg::Bytes32 k{};
  wg::x25519_generate(k);
  return base64_encode(std::span<const std::uint8_t>(k.data(), k.size()));
}

// Expects the base64 text of exactly 32 bytes, as fresh_key() makes it: the result is used without
// a check and copied into a 32-byte array.
std::string public_of(const std::string& private_text) {
  auto raw = base64_decode(private_text);
  wg::Bytes32 priv{}, pub{};
  std::copy(raw->begin(), raw->end(), priv.begin());
  EXPECT_TRUE(wg::x25519_public(priv, pub));
  return base64_encode(std::span<const std::uint8_t>(pub.data(), pub.size()));
}

// Asks the running task for its status over its command queue and blocks until the reply. If none
// comes, the result is a default status.
NetstackStatus status_of(const std::shared_ptr<NetstackQueue>& q) {
  // The coroutine reads `q` from the lambda object, so the lambda is kept in a named variable that
  // lives until run_task() returns.
  auto body = [q]() -> Task<NetstackStatus> {
    auto reply = std::make_shared<OneShot<NetstackStatus>>();
    NetstackCommand cmd = NetstackStatusRequest{OneShot<NetstackStatus>::Sender(reply)};
    // as_tuple turns a failed send into a returned value instead of an exception; the outcome then
    // shows in the wait for the reply.
    co_await q->async_send(boost::system::error_code(), std::move(cmd), asio::as_tuple(asio::use_awaitable));
    auto st = co_await reply->wait();
    co_return st.value_or(NetstackStatus{});
  };
  return test::run_task(body());
}

// Every needle in `text` in the given order; the first one missing, or empty.
std::string first_missing_in_order(const std::string& text, const std::vector<std::string>& needles) {
  std::size_t at = 0;
  for (const auto& n : needles) {
    auto found = text.find(n, at);
    if (found == std::string::npos) return n;
    // Searching goes on after the match, so order matters and a needle listed twice must occur
    // twice. For "b a" with the needles "a", "b" the result is "b".
    at = found + n.size();
  }
  return {};
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class WgScriptedResponder : public ::testing::TestWithParam<ResponderCase> {};

TEST_P(WgScriptedResponder, OurTunnelAgainstTheScript) {
  const auto& c = GetParam();
  const std::string ours = fresh_key();
  const std::string psk = c.preshared_key ? fresh_key() : std::string();
  // Set up before the task starts, so that its first lines are captured too.
  test::StderrFile err;
  // Each side needs the other's public key: the script gets ours as an argument, and the config
  // below takes the script's from its log.
  ScriptedResponder responder(c.mode, public_of(ours), psk);
  ASSERT_GT(responder.port(), 0) << responder.log();

  WgConfig config;
  config.private_key = secure_copy(ours);
  config.peer_public_key = responder.public_key();
  if (!psk.empty()) config.preshared_key = secure_copy(psk);
  config.endpoint = fmt::format("127.0.0.1:{}", responder.port());
  config.address = {10, 77, 0, 2};
  config.allowed_ips = {"10.77.0.0/24"};
  // The test keeps its own hold on the queue, which carries the status request and the final stop
  // to the task.
  auto queue = make_netstack_queue(Runtime::global().executor());
  auto task = start_netstack(std::move(config), queue);
  auto started = test::run_task(task->started());
  ASSERT_TRUE(started && *started) << "the task did not start";

  // Generous limits: a retried initiation comes 5 s after the first.
  const auto& last = c.responder_lines.back();
  EXPECT_TRUE(responder.wait_for(last, 20s)) << responder.log();
  auto told = responder.log();
  EXPECT_EQ(first_missing_in_order(told, c.responder_lines), "") << told;
  EXPECT_EQ(told.find("FAIL"), std::string::npos) << told;

  // Each line is waited for separately, so their order among themselves is not checked.
  for (const auto& line : c.our_lines) EXPECT_TRUE(err.wait_for(line, 5s)) << line << "\n" << err.text();
  EXPECT_EQ(count_of(err.text(), "wg: undecryptable datagram: "), c.undecryptable_details) << err.text();
  // Asked before the stop is sent, while the task can still answer.
  EXPECT_EQ(status_of(queue).last_handshake_secs.has_value(), c.handshake);

  if (std::string(c.mode) == "silence") {
    // The retry waits 5 s plus a jitter of a third of a second at most.
    auto gap_at = told.find("gap ");
    ASSERT_NE(gap_at, std::string::npos) << told;
    // The number follows "gap ", four characters long, and stod stops at the first character that
    // is not part of it.
    double gap = std::stod(told.substr(gap_at + 4));
    // The planned wait is 5 to about 5.33 s; the wider limits leave room for timing on a busy
    // machine.
    EXPECT_GE(gap, 4.9) << told;
    EXPECT_LE(gap, 6.5) << told;
  }

  queue->try_send(boost::system::error_code(), NetstackCommand(NetstackStop{}));
  EXPECT_TRUE(test::run_task(task->ended_within(3s)));
}

const std::string kSession = "wg: session established";

// The totals must agree with the details: the garbage case lists 2 + 1 + 2 + 1 + 1 = 7 refusals,
// equal to its seven detail lines, and the session still ends up established. In the silence case
// the script reports the gap just before the second initiation, and that one has no MAC2 because
// no cookie was received.
INSTANTIATE_TEST_SUITE_P(
    Modes, WgScriptedResponder,
    ::testing::Values(
        // A MAC2 only once a cookie came, made with that cookie; with a preshared key.
        ResponderCase{"cookie",
                      true,
                      {"initiation 1 no-mac2", "cookie sent", "initiation 2 mac2", "mac2 valid", "response sent",
                       "session confirmed", "echo reply 1", "done"},
                      {"wg: handshake 2 sent to 127.0.0.1:", kSession},
                      0,
                      true},
        // A replayed ping is dropped, so lwIP answers it once; the next one still gets through.
        ResponderCase{"replay",
                      false,
                      {"initiation 1 no-mac2", "response sent", "session confirmed", "echo reply 1", "replayed",
                       "echo reply 2", "done"},
                      {kSession, "wg: undecryptable datagram: DuplicateCounter, type 4, 112 bytes, addressed to session ",
                       "wg: 1 datagram(s) dropped as undecryptable (1 in total: DuplicateCounter x1)"},
                      1,
                      true},
        // Garbage is counted and logged, and the session keeps working.
        ResponderCase{"garbage",
                      false,
                      {"session confirmed", "garbage sent 7", "echo reply 1", "done"},
                      {kSession, "wg: undecryptable datagram: IncorrectPacketLength, type 4, 1 bytes, addressed to session none — unreadable",
                       "wg: undecryptable datagram: IncorrectPacketLength, type 4, 31 bytes",
                       "wg: undecryptable datagram: WrongIndex, type 4, 48 bytes, addressed to session 4294967295 — NOT ours",
                       "wg: undecryptable datagram: InvalidAeadTag, type 4, 48 bytes, addressed to session ",
                       "wg: undecryptable datagram: InvalidMac, type 1, 148 bytes",
                       "wg: undecryptable datagram: InvalidMac, type 2, 92 bytes",
                       "wg: undecryptable datagram: WrongPacketType, type 9, 61 bytes",
                       "wg: 7 datagram(s) dropped as undecryptable (7 in total: IncorrectPacketLength x2, InvalidAeadTag x1, "
                       "InvalidMac x2, WrongIndex x1, WrongPacketType x1)"},
                      7,
                      true},
        // Nothing answers: the initiation is retried, and there is no session.
        ResponderCase{"silence",
                      false,
                      {"initiation 1 no-mac2", "gap ", "initiation 2 no-mac2"},
                      {"wg: handshake 1 sent to 127.0.0.1:", "wg: handshake 2 sent to 127.0.0.1:"},
                      0,
                      false}),
    [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
}  // namespace hv
