// The serial commands end to end on a socat pseudo-terminal pair: the test holds the far
// end, the application opens the other as its port.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "app/application.h"
#include "fixtures/subprocess.h"
#include "lib/encoding.h"
#include "logging/session_log.h"
#include "serial/pty_pair.h"
#include "serial/write_queue.h"
#include "ssh/terminal_output.h"
#include "support/invoke.h"
#include "support/recording_shell.h"

namespace hv {
namespace {

using test::invoke;
using namespace std::chrono_literals;

// Fixture that drives the commands by name through `invoke` and judges them by their answers and
// by the events the recording shell keeps. What a connection received is read from those events,
// not from the port.
class SerialCommands : public ::testing::Test {
 protected:
  void SetUp() override { app_.set_handle(shell_); }
  void TearDown() override {
    // A test may have closed some of these ids already. Closing again still answers null, so the
    // result is ignored.
    for (const auto& id : opened_) (void)invoke(app_, "serial_close", {{"connectionId", id}});
  }

  std::string open(Json extra = Json::object()) {
    Json params{{"port", pair_.port()}, {"baud", 115200}};
    // The extra keys are merged last, so a test can add a setting such as `flowControl` or replace
    // the default port or baud.
    params.update(extra);
    auto a = invoke(app_, "serial_open", {{"params", params}});
    // An ASSERT cannot be used in a function that returns a value, so a failed open is recorded
    // here and the caller gets an empty id.
    EXPECT_TRUE(a.ok) << a.error();
    if (!a.ok) return {};
    auto id = a.value.get<std::string>();
    opened_.push_back(id);
    return id;
  }
  test::Answer call(const char* name, const std::string& id, Json extra = Json::object()) {
    Json args{{"connectionId", id}};
    args.update(extra);
    return invoke(app_, name, args);
  }

  // Events of other connections in the same test are filtered out by id. The order of arrival is
  // kept, which the checks of `seq` and of the joined output need.
  std::vector<OrderedJson> data_events(const std::string& id) {
    std::vector<OrderedJson> out;
    for (const auto& e : shell_->events_named(kTerminalDataEvent))
      if (e.payload["connectionId"] == id) out.push_back(e.payload);
    return out;
  }
  std::string output(const std::string& id) {
    std::string out;
    for (const auto& e : data_events(id)) {
      // Each chunk is decoded before joining because it was encoded on its own: "world" ends in a
      // padding sign, which would land in the middle if the texts were joined first.
      auto bytes = base64_decode(e["data"].get<std::string>());
      out.append(bytes->begin(), bytes->end());
    }
    return out;
  }
  // Polls until at least `n` bytes have come. More bytes also pass, so tests that care about the
  // exact content compare `output` afterwards.
  bool wait_output(const std::string& id, std::size_t n, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (output(id).size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Gives the reason of the close event, or nothing when the time runs out. With a short timeout
  // the tests use it to show that no such event was sent.
  std::optional<std::string> wait_closed(const std::string& id, std::chrono::milliseconds timeout = 10s) {
    std::optional<std::string> reason;
    shell_->wait_events(
        [&](const auto& events) {
          for (const auto& e : events)
            if (e.name == kTerminalClosedEvent && e.payload["connectionId"] == id) {
              // The first key is checked as well, so the order of the fields in the payload is
              // part of what is tested.
              EXPECT_EQ(e.payload.begin().key(), "connectionId");
              reason = e.payload["reason"].template get<std::string>();
              return true;
            }
          return false;
        },
        timeout);
    return reason;
  }

  // Members are destroyed in reverse order, so with the pair declared first the application goes
  // away while its terminal still exists.
  test::PtyPair pair_;
  std::shared_ptr<test::RecordingShell> shell_ = std::make_shared<test::RecordingShell>();
  Application app_;
  std::vector<std::string> opened_;
};

TEST_F(SerialCommands, OpenAnswersAnIdAndAnEmptySnapshot) {
  auto id = open();
  // The fixed 4 and the digit from 8, 9, a or b are the version and variant marks of a random
  // UUID.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  auto a = call("serial_scrollback", id);
  ASSERT_TRUE(a.ok) << a.error();
  // Comparing the whole text pins the field names and their order too. Chunks are numbered from 1,
  // so 0 means that none has been sent.
  EXPECT_EQ(a.value.dump(), R"({"data":"","lastSeq":0})");
}

TEST_F(SerialCommands, OutputArrivesAsNumberedChunks) {
  auto id = open();
  auto far = pair_.open_far();
  test::write_all(far.get(), "hello ");
  // Waiting here before sending the rest guarantees at least two events, so the numbering below is
  // tested across more than one chunk.
  ASSERT_TRUE(wait_output(id, 6));
  test::write_all(far.get(), "world");
  ASSERT_TRUE(wait_output(id, 11));
  EXPECT_EQ(output(id), "hello world");
  auto events = data_events(id);
  for (std::size_t i = 0; i < events.size(); ++i) {
    // How the bytes are split into chunks is not fixed, but the numbers must run 1, 2, 3 without a
    // gap whatever the split.
    EXPECT_EQ(events[i]["seq"], i + 1);
    std::vector<std::string> keys;
    for (auto it = events[i].begin(); it != events[i].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"connectionId", "data", "seq"}));
  }
  auto a = call("serial_scrollback", id);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["data"], base64_encode(std::string_view("hello world")));
  // Numbering starts at 1, so the last number equals the count of events. It tells a reader of the
  // scrollback which chunks it already covers.
  EXPECT_EQ(a.value["lastSeq"], events.size());
}

TEST_F(SerialCommands, ScrollbackHoldsTheNewestOutput) {
  auto id = open();
  auto far = pair_.open_far();
  // The size must exceed `Scrollback::kCapacity`, or nothing would be dropped and the subtraction
  // below would wrap. Steps of 31 modulo 26 move five letters at a time (A, F, K), passing through
  // the whole alphabet before repeating.
  std::string data(600'000, 0);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + (i * 31) % 26);
  test::write_all(far.get(), data);
  ASSERT_TRUE(wait_output(id, data.size(), 60s));
  auto a = call("serial_scrollback", id);
  ASSERT_TRUE(a.ok);
  auto held = base64_decode(a.value["data"].get<std::string>());
  ASSERT_TRUE(held);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two very long strings.
  EXPECT_TRUE(std::string(held->begin(), held->end()) == data.substr(data.size() - Scrollback::kCapacity));
  // Dropping old bytes must not lower the number: it counts the chunks sent, not those still held.
  EXPECT_EQ(a.value["lastSeq"], data_events(id).size());
}

TEST_F(SerialCommands, ChunksReachAnOpenSessionLog) {
  test::TempDir dir("halvaran-serial-log");
  auto id = open();
  auto log = dir / "serial.log";
  // The search below needs the line with its CR LF unbroken in the file, hence a raw log without
  // timestamps.
  auto started = invoke(app_, "log_start",
                        {{"connectionId", id}, {"path", log.string()}, {"raw", true}, {"timestamps", false}, {"title", "t"}});
  ASSERT_TRUE(started.ok) << started.error();
  auto far = pair_.open_far();
  test::write_all(far.get(), "logged line\r\n");
  ASSERT_TRUE(wait_output(id, 13));
  // The file is read after the close has answered. By then the line must be in it and the log gone
  // from the registry, though the test never stops the log itself.
  ASSERT_TRUE(call("serial_close", id).ok);
  EXPECT_NE(test::read_text_file(log).find("logged line\r\n"), std::string::npos);
  EXPECT_TRUE(LogRegistry::global().statuses().count(id) == 0);
}

TEST_F(SerialCommands, WritesFromSeveralTasksStayWholeAndInOrder) {
  auto id = open();
  auto far = pair_.open_far();
  constexpr int kWriters = 4, kEach = 40;
  std::vector<std::thread> writers;
  std::size_t total = 0;
  // Adds up the expected length first: a message is 56 bytes for a one-digit `i` and 57 for two
  // digits, so each writer sends 10 * 56 + 30 * 57 = 2270 and the four send 9080.
  for (int t = 0; t < kWriters; ++t)
    for (int i = 0; i < kEach; ++i) total += fmt::format("[{}:{}:{}]", t, i, std::string(50, 'a' + t)).size();
  for (int t = 0; t < kWriters; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto a = call("serial_write", id, {{"data", fmt::format("[{}:{}:{}]", t, i, std::string(50, 'a' + t))}});
        EXPECT_TRUE(a.ok) << a.error();
      }
    });
  // The far end reads nothing until the writers are done, so their bytes have to wait in order
  // meanwhile.
  for (auto& w : writers) w.join();
  std::string got = test::read_exactly(far.get(), total);
  ASSERT_EQ(got.size(), total);
  std::regex token(R"(\[(\d):(\d+):([a-d]{50})\])");
  std::vector<int> next(kWriters, 0);
  std::size_t consumed = 0;
  for (std::sregex_iterator it(got.begin(), got.end(), token), end; it != end; ++it) {
    // Each match must start where the previous one ended. A message cut by another would not
    // match, and the next match would then start too late.
    ASSERT_EQ(static_cast<std::size_t>(it->position()), consumed) << "a message was split by another";
    consumed += it->length();
    int t = std::stoi((*it)[1]);
    // Order is required within one writer only. Messages of different writers may alternate
    // freely, so each has its own counter.
    EXPECT_EQ(std::stoi((*it)[2]), next[t]++);
    EXPECT_EQ((*it)[3], std::string(50, 'a' + t));
  }
  // Catches broken bytes after the last match, which the loop would never visit.
  EXPECT_EQ(consumed, total);
}

TEST_F(SerialCommands, EmptyWriteAnswersNull) {
  auto id = open();
  auto a = call("serial_write", id, {{"data", ""}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_TRUE(a.value.is_null());
  auto far = pair_.open_far();
  ASSERT_TRUE(call("serial_write", id, {{"data", "after"}}).ok);
  // The next write arrives first and complete, so the empty one put nothing on the line and left
  // the connection usable.
  EXPECT_EQ(test::read_exactly(far.get(), 5), "after");
}

TEST_F(SerialCommands, EchoedPasteComesBackWholeAndInOrder) {
  auto id = open();
  auto far = pair_.open_far(false);
  std::atomic<bool> done{false};
  // An echoing console: it keeps reading while its own output waits, as a device does.
  std::thread echo([&] {
    std::string backlog;
    char buf[8192];
    while (!done) {
      // Room for writing is asked about only when something waits. Otherwise an idle terminal
      // would make `poll` return at once and the loop would spin.
      pollfd p{far.get(), static_cast<short>(POLLIN | (backlog.empty() ? 0 : POLLOUT)), 0};
      // The timeout of 20 ms lets the loop see `done` even when no bytes move.
      if (::poll(&p, 1, 20) <= 0) continue;
      if (p.revents & POLLIN) {
        ssize_t n = ::read(far.get(), buf, sizeof buf);
        if (n > 0) backlog.append(buf, static_cast<std::size_t>(n));
      }
      if (!backlog.empty() && (p.revents & POLLOUT)) {
        ssize_t n = ::write(far.get(), backlog.data(), backlog.size());
        // The terminal may take just part of the backlog, so only the accepted bytes are removed.
        if (n > 0) backlog.erase(0, static_cast<std::size_t>(n));
      }
    }
  });
  std::string paste(1 << 20, 0);
  // Steps of 7919 modulo 95 reach each printable character from space to tilde, starting with
  // space and B. No control character occurs that a terminal could act on.
  for (std::size_t i = 0; i < paste.size(); ++i) paste[i] = static_cast<char>(' ' + (i * 7919) % 95);
  auto a = call("serial_write", id, {{"data", paste}});
  ASSERT_TRUE(a.ok) << a.error();
  // The result is kept for later, so that the echo thread is stopped and joined before the
  // assertion can leave the test.
  bool back = wait_output(id, paste.size(), 60s);
  done = true;
  echo.join();
  ASSERT_TRUE(back) << output(id).size() << " bytes came back";
  EXPECT_TRUE(output(id) == paste);
  EXPECT_FALSE(wait_closed(id, 0ms));
}

TEST_F(SerialCommands, XoffHoldsWritesUntilXon) {
  auto id = open({{"flowControl", "software"}});
  auto far = pair_.open_far(false);
  test::write_all(far.get(), "\x13");
  // Nothing reports that the XOFF has been taken in, so the test gives it time before writing.
  std::this_thread::sleep_for(200ms);
  // The write is answered although the line is held: success means accepted, not sent.
  ASSERT_TRUE(call("serial_write", id, {{"data", "held"}}).ok);
  EXPECT_EQ(test::read_exactly(far.get(), 4, 400ms), "");
  EXPECT_FALSE(wait_closed(id, 0ms));
  test::write_all(far.get(), "\x11");
  EXPECT_EQ(test::read_exactly(far.get(), 4, 5s), "held");
  EXPECT_EQ(output(id), "") << "flow-control characters are not output";

  // Held again, then closed: the port is let go of at once.
  test::write_all(far.get(), "\x13");
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(call("serial_write", id, {{"data", std::string(10'000, 'z')}}).ok);
  std::this_thread::sleep_for(100ms);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(call("serial_close", id).ok);
  // Close must drop the bytes still held, not wait for an XON that never comes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(test::descriptors_on(pair_.port()), 0);
  EXPECT_FALSE(wait_closed(id, 100ms));
}

TEST_F(SerialCommands, FarEndClosedEndsTheConnection) {
  auto id = open();
  {
    auto far = pair_.open_far();
    test::write_all(far.get(), "before");
    // The bytes must have arrived before the pair is stopped, because the scrollback is expected
    // to hold them afterwards.
    ASSERT_TRUE(wait_output(id, 6));
  }
  pair_.stop();
  EXPECT_EQ(wait_closed(id), "Serial port closed: Input/output error");
  EXPECT_EQ(test::descriptors_on(pair_.port()), 0);
  // A connection ended by the far side stays known by its id: requests name the closed port and
  // the scrollback can still be read, until `serial_close` is called.
  EXPECT_EQ(call("serial_write", id, {{"data", "x"}}).error(), pair_.port() + " is closed");
  EXPECT_EQ(call("serial_break", id).error(), pair_.port() + " is closed");
  auto sb = call("serial_scrollback", id);
  ASSERT_TRUE(sb.ok);
  EXPECT_EQ(sb.value["data"], base64_encode(std::string_view("before")));
  auto closed = call("serial_close", id);
  ASSERT_TRUE(closed.ok);
  EXPECT_TRUE(closed.value.is_null());
}

// Runs the same test for two ways to ask for a break: true calls `serial_break`, false writes the
// marker text.
class SerialBreakOnPty : public SerialCommands, public ::testing::WithParamInterface<bool> {};

TEST_P(SerialBreakOnPty, EndsWithTheFailedDtrCall) {
  auto id = open();
  auto a = GetParam() ? call("serial_break", id) : call("serial_write", id, {{"data", std::string(kSerialBreakMarker)}});
  ASSERT_TRUE(a.ok) << a.error();
  // The request itself succeeds. The failure comes later as a close event, because a
  // pseudo-terminal has no DTR line and the call on it gives ENOTTY.
  EXPECT_EQ(wait_closed(id), "Write failed: Inappropriate ioctl for device");
}

INSTANTIATE_TEST_SUITE_P(Requests, SerialBreakOnPty, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Break" : "MarkerWritten"; });

TEST_F(SerialCommands, CloseReleasesThePortForAnImmediateReopen) {
  auto first = open();
  ASSERT_TRUE(call("serial_close", first).ok);
  // Counted straight after the answer: the descriptor must be gone by then, not some time later.
  EXPECT_EQ(test::descriptors_on(pair_.port()), 0);
  auto second = open();
  ASSERT_NE(second, first);
  auto far = pair_.open_far();
  test::write_all(far.get(), "again");
  ASSERT_TRUE(wait_output(second, 5));
  // Bytes that arrive after the reopen belong to the new connection, even though the port is the
  // same.
  EXPECT_EQ(output(first), "");

  auto twice = call("serial_close", first);
  ASSERT_TRUE(twice.ok);
  EXPECT_TRUE(twice.value.is_null());
  // An id that was closed is forgotten, so these three answer an error where a repeated close
  // answers null.
  for (const char* name : {"serial_write", "serial_break", "serial_scrollback"}) {
    auto a = call(name, first, {{"data", "x"}});
    EXPECT_EQ(a.error(), "No such serial connection") << name;
  }
  EXPECT_FALSE(wait_closed(first, 100ms)) << "a closed connection ends silently";
}

// The parameters are kept as plain JSON, so a case can leave out a required field.
struct OpenErrorCase {
  const char* label;
  Json params;
  std::string error;
};

class SerialOpenErrors : public ::testing::TestWithParam<OpenErrorCase> {};

TEST_P(SerialOpenErrors, AnswerTheSentence) {
  // No pseudo-terminal is needed, since each case is refused before a port is open.
  Application app;
  app.set_handle(std::make_shared<test::RecordingShell>());
  auto a = invoke(app, "serial_open", {{"params", GetParam().params}});
  EXPECT_EQ(a.error(), GetParam().error);
}

// The device does not exist, yet the parity and baud cases get their own sentences: settings are
// checked before the port is opened.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialOpenErrors,
    ::testing::Values(
        OpenErrorCase{"MissingPortBeforeBaud", Json::object(),
                      "invalid args `params` for command `serial_open`: missing field `port`"},
        OpenErrorCase{"ParityCase", {{"port", "/dev/ttyHalvaranNone"}, {"baud", 9600}, {"parity", "Even"}},
                      "Unknown parity \"Even\""},
        OpenErrorCase{"BaudZero", {{"port", "/dev/ttyHalvaranNone"}, {"baud", 0}}, "Baud rate must be greater than 0"},
        OpenErrorCase{"MissingDevice", {{"port", "/dev/ttyHalvaranNone"}, {"baud", 9600}},
                      "Cannot open /dev/ttyHalvaranNone: No such file or directory \u2014 check the name; the adapter "
                      "may not be plugged in."}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace hv
