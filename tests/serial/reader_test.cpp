// The reader thread driven through a recording port double: the order of writes and
// break pulses, what the stop flag drops, chunks into events and the scrollback, partial
// writes with reading in between, and the three ways the thread ends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "lib/encoding.h"
#include "serial/reader.h"
#include "support/recording_shell.h"

namespace hv {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the serial reader against RecordingPort, a port that does no real input or output but notes
// each operation with its time in a PortLog. A test fills the log's input, limits and errors and
// queues its writes, then starts the reader and waits for an operation or a shell event. After
// finish() it compares the recorded order, the events and the scrollback. The fixture keeps its
// own handles on the log, queue, stop flag and scrollback that the reader shares, so they can
// still be examined once the reader has gone.
struct Op {
  std::string what;  // "wait", "read", "write", "dtr-low", "dtr-high"
  std::string bytes;
  Clock::time_point at;
};

// What the double did; outlives the double so a test can see that the port was released.
struct PortLog {
  // Guards the fields below while the reader runs; tests set the inputs and errors before starting
  // it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Op> ops;
  std::deque<std::string> input;  // handed out one element per read
  std::size_t room = SIZE_MAX;     // bytes taken per write call
  // An errno value that every write call then returns; 0 means no failure. read_error works the
  // same way for reads.
  int write_error = 0;
  int read_error = 0;
  bool hangup = false;
  bool released = false;

  // Takes the lock itself, so a caller must not hold mu. That is why the port's methods close
  // their locked block before they log.
  void add(std::string what, std::string bytes = {}) {
    std::lock_guard lk(mu);
    ops.push_back({std::move(what), std::move(bytes), Clock::now()});
    cv.notify_all();
  }
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lk(mu);
    // The predicate runs with mu held and must look only at the operations it is given; calling
    // snapshot() or written() from it would deadlock. Answers false after ten seconds.
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return pred(ops); });
  }
  std::vector<Op> snapshot() {
    std::lock_guard lk(mu);
    return ops;
  }
  std::string written() {
    std::lock_guard lk(mu);
    std::string out;
    for (const auto& o : ops)
      if (o.what == "write") out += o.bytes;
    return out;
  }
};

class RecordingPort : public PortIo {
 public:
  explicit RecordingPort(std::shared_ptr<PortLog> log) : log_(std::move(log)) {}
  ~RecordingPort() override {
    // The port's end is the release that tests look for, and the shared log outlives it.
    std::lock_guard lk(log_->mu);
    log_->released = true;
    log_->cv.notify_all();
  }
  PortWait wait(bool, int, std::chrono::milliseconds timeout) override {
    {
      std::lock_guard lk(log_->mu);
      // A read error is announced as readable, so that the reader calls read() and meets it there.
      // Pending input also goes before a hang-up.
      if (!log_->input.empty() || log_->read_error) return {.readable = true};
      if (log_->hangup) return {.hangup = true};
    }
    // Sleeps without the lock, so the test can use the log meanwhile. The wait is noted only when
    // it has run its full time.
    std::this_thread::sleep_for(timeout);
    log_->add("wait");
    return {};
  }
  PortIoResult read(std::span<std::uint8_t> buf) override {
    std::string chunk;
    {
      std::lock_guard lk(log_->mu);
      if (log_->read_error) return {0, log_->read_error};
      if (log_->input.empty()) return {};
      chunk = std::move(log_->input.front());
      log_->input.pop_front();
    }
    // Copies the whole element, so no test may queue one longer than the reader's buffer.
    std::copy(chunk.begin(), chunk.end(), buf.begin());
    log_->add("read", chunk);
    return {chunk.size(), 0};
  }
  PortIoResult write(std::span<const std::uint8_t> data) override {
    std::size_t n;
    {
      std::lock_guard lk(log_->mu);
      if (log_->write_error) return {0, log_->write_error};
      // Takes at most room bytes: with room 3, eight bytes go out as 3, 3 and 2.
      n = std::min(log_->room, data.size());
    }
    if (n) log_->add("write", std::string(as_chars(data.first(n))));
    return {n, 0};
  }
  std::size_t output_pending() override { return 0; }
  int set_dtr(bool high) override {
    log_->add(high ? "dtr-high" : "dtr-low");
    return 0;
  }
  int set_rts(bool) override { return 0; }

 private:
  std::shared_ptr<PortLog> log_;
};

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
// A break travels through the same queue as data, which is what keeps its place between two
// writes.
std::vector<std::uint8_t> marker() { return bytes(kSerialBreakMarker); }

class SerialReader : public ::testing::Test {
 protected:
  SerialReaderParts parts() {
    // Each call makes a new port on the same log, while the queue, stop flag and scrollback are
    // shared with the fixture.
    return SerialReaderParts{std::make_unique<RecordingPort>(log_), writes_, stop_, scrollback_, "conn-1", shell_};
  }
  // Runs the thread's body on a thread of its own; `finish` stops it if it still runs.
  void start() {
    thread_ = std::thread([this, p = parts()]() mutable { serial_reader_thread(p, released_); });
  }
  void finish() {
    // The flag is set before the wake, so that a reader roused by it finds the flag already set.
    stop_->store(true);
    writes_->wake();
    // The check allows a second call from TearDown, and a test that never started the thread.
    if (thread_.joinable()) thread_.join();
  }
  void TearDown() override { finish(); }

  std::shared_ptr<PortLog> log_ = std::make_shared<PortLog>();
  std::shared_ptr<SerialWriteQueue> writes_ = std::make_shared<SerialWriteQueue>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  SharedScrollback scrollback_ = make_scrollback();
  std::shared_ptr<test::RecordingShell> shell_ = std::make_shared<test::RecordingShell>();
  // A promise can be fulfilled once, so a test may call start() only once.
  std::promise<void> released_;
  std::thread thread_;
};

TEST_F(SerialReader, WritePulseWriteInOrderWithNoReadBetween) {
  log_->input.push_back("early output");
  ASSERT_TRUE(writes_->send(bytes("one")));
  ASSERT_TRUE(writes_->send(marker()));
  ASSERT_TRUE(writes_->send(bytes("two")));
  start();
  ASSERT_TRUE(log_->wait_for([](const auto& ops) {
    return std::any_of(ops.begin(), ops.end(), [](const Op& o) { return o.bytes == "two"; });
  }));
  finish();
  auto ops = log_->snapshot();
  auto first = std::find_if(ops.begin(), ops.end(), [](const Op& o) { return o.what == "write"; });
  // Makes sure that first[0] to first[3] exist before they are indexed.
  ASSERT_GE(ops.end() - first, 4);
  EXPECT_EQ(first[0].bytes, "one");
  EXPECT_EQ(first[1].what, "dtr-low");
  EXPECT_EQ(first[2].what, "dtr-high");
  EXPECT_EQ(first[3].bytes, "two");
  EXPECT_GE(first[2].at - first[1].at, kSerialBreakPulse);
  // The queued output went first; the pending input was read only afterwards.
  auto read = std::find_if(ops.begin(), ops.end(), [](const Op& o) { return o.what == "read"; });
  EXPECT_GT(read - first, 3);
}

TEST_F(SerialReader, StopFlagSeenBeforeQueuedWrites) {
  ASSERT_TRUE(writes_->send(bytes("never")));
  stop_->store(true);
  auto p = parts();
  // Runs the loop on the test's own thread. An empty reason means that it ended because it was
  // asked to.
  EXPECT_EQ(run_serial_reader(p), "");
  EXPECT_EQ(log_->written(), "");
  EXPECT_TRUE(shell_->events().empty());
}

TEST_F(SerialReader, EachReadIsOneChunkAndOneEvent) {
  std::string big(4096, 'x');
  // Steps of 7 pass through all 256 byte values, zero and invalid UTF-8 included, so the data must
  // survive as raw bytes.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  log_->input.push_back(big);
  log_->input.push_back("tail");
  start();
  ASSERT_TRUE(shell_->wait_events([](const auto& ev) { return ev.size() >= 2; }));
  finish();
  auto events = shell_->events_named(kTerminalDataEvent);
  ASSERT_EQ(events.size(), 2u);
  const auto& first = events[0].payload;
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(first.dump(), OrderedJson({{"connectionId", "conn-1"}, {"data", base64_encode(big)}, {"seq", 1}}).dump());
  // Base64 turns each started group of 3 bytes into 4 characters: 4096 bytes make 1366 groups,
  // hence 5464.
  EXPECT_EQ(first["data"].get<std::string>().size(), 5464u);
  EXPECT_EQ(events[1].payload["seq"], 2);
  EXPECT_EQ(events[1].payload["data"], base64_encode(std::string_view("tail")));
  auto sb = scrollback_->write_blocking();
  EXPECT_EQ(sb->seq, 2u);
  EXPECT_EQ(std::string(sb->buffer.begin(), sb->buffer.end()), big + "tail");
}

TEST_F(SerialReader, ScrollbackKeepsExactlyTheNewestBytes) {
  // More than two chunks over the capacity, so the oldest bytes have to be dropped.
  const std::size_t chunks = Scrollback::kCapacity / kSerialReadSize + 3;
  std::string all;
  for (std::size_t i = 0; i < chunks; ++i) {
    std::string c(kSerialReadSize, static_cast<char>('a' + i % 26));
    // The letters repeat after 26 chunks; the first byte tells such chunks apart.
    c[0] = static_cast<char>(i);
    all += c;
    log_->input.push_back(std::move(c));
  }
  start();
  ASSERT_TRUE(shell_->wait_events([&](const auto& ev) { return ev.size() >= chunks; }));
  finish();
  auto sb = scrollback_->write_blocking();
  EXPECT_EQ(sb->seq, chunks);
  ASSERT_EQ(sb->buffer.size(), Scrollback::kCapacity);
  EXPECT_TRUE(std::string(sb->buffer.begin(), sb->buffer.end()) == all.substr(all.size() - Scrollback::kCapacity));
}

TEST_F(SerialReader, PortWithoutRoomKeepsReadingAndOrder) {
  log_->room = 3;
  ASSERT_TRUE(writes_->send(bytes("abcdefgh")));
  ASSERT_TRUE(writes_->send(bytes("ij")));
  for (int i = 0; i < 3; ++i) log_->input.push_back("in" + std::to_string(i));
  start();
  // Waits for both directions: all three reads, and the write that carries the last queued byte.
  ASSERT_TRUE(log_->wait_for([](const auto& ops) {
    return std::count_if(ops.begin(), ops.end(), [](const Op& o) { return o.what == "read"; }) == 3 &&
           std::any_of(ops.begin(), ops.end(), [](const Op& o) { return o.bytes.ends_with("j"); });
  }));
  finish();
  EXPECT_EQ(log_->written(), "abcdefghij");
  // Reads happened between the pieces of the first message.
  auto ops = log_->snapshot();
  std::string seq;
  for (const auto& o : ops)
    if (o.what == "read" || o.what == "write") seq += o.what[0];
  // One letter for each operation, waits left out: a write of "abc", a read, a write of "def", a
  // read.
  EXPECT_EQ(seq.substr(0, 4), "wrwr");
}

struct EndCase {
  const char* label;
  int write_error;
  int read_error;
  bool hangup;
  const char* reason;
};

class SerialReaderEnds : public SerialReader, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SerialReaderEnds, ReleasesThePortThenReportsTheReason) {
  const auto& c = GetParam();
  log_->write_error = c.write_error;
  log_->read_error = c.read_error;
  log_->hangup = c.hangup;
  if (c.write_error) {
    // A write error shows only when there is something to write; the other two cases need no
    // queued data.
    ASSERT_TRUE(writes_->send(bytes("x")));
  }
  bool released_before_event = false;
  shell_->on_event([&](const test::RecordingShell::Event& e) {
    if (e.name != kTerminalClosedEvent) return;
    std::lock_guard lk(log_->mu);
    // Examined at the moment of the event: by then the port must be gone and the queue must refuse
    // new data.
    released_before_event = log_->released && !writes_->send(bytes("late"));
  });
  auto done = released_.get_future();
  start();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The join makes sure that the closing event has been sent and the flag above set before either
  // is read.
  thread_.join();
  auto closed = shell_->events_named(kTerminalClosedEvent);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].payload.dump(), OrderedJson({{"connectionId", "conn-1"}, {"reason", c.reason}}).dump());
  EXPECT_TRUE(released_before_event);
}

// The hang-up case has no errno from a call, yet its reason must read as an input/output error.
INSTANTIATE_TEST_SUITE_P(
    Causes, SerialReaderEnds,
    ::testing::Values(EndCase{"WriteFails", EIO, 0, false, "Write failed: Input/output error"},
                      EndCase{"ReadFails", 0, ENXIO, false, "Serial port closed: No such device or address"},
                      EndCase{"HangUp", 0, 0, true, "Serial port closed: Input/output error"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SerialReader, ThreadThatCannotStartReleasesThePort) {
  // Stands in for the thread's creation: it drops the body unrun and answers an errno value.
  auto refuse = [](std::function<void()>) { return EAGAIN; };
  auto started = start_serial_reader(parts(), "/dev/ttyUSB3", refuse);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "Cannot start the reader thread for /dev/ttyUSB3: Resource temporarily unavailable");
  EXPECT_TRUE(log_->released);
  EXPECT_FALSE(writes_->send(bytes("x")));
}

TEST_F(SerialReader, StartedThreadSignalsRelease) {
  auto started = start_serial_reader(parts(), "/dev/ttyUSB3");
  ASSERT_TRUE(started) << started.error().display();
  // An idle reader must keep running, so the release may not be signalled yet.
  EXPECT_EQ(started->wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // This thread is not in thread_, so finish() cannot join it; the test has to stop it and wait
  // for it here.
  stop_->store(true);
  writes_->wake();
  EXPECT_EQ(started->wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(log_->released);
  // A requested stop is not reported as a closed terminal.
  EXPECT_TRUE(shell_->events().empty());
}

}  // namespace
}  // namespace hv
