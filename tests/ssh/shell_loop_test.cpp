// The batching and end decisions of the shell session loop, driven by a made-up clock.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ssh/shell_loop.h"

namespace hv {
namespace {

using namespace std::chrono_literals;

// The content never matters to these tests, which compare only chunk sizes.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v = 'x') { return std::vector<std::uint8_t>(n, v); }

// `at` is an offset from the start of the replay. Arrivals must be listed in ascending time,
// because `replay` feeds them in the given order without sorting.
struct Arrival {
  std::chrono::microseconds at;
  std::size_t size;
};

// Feeds the arrivals at their times, firing the loop's timer whenever it falls due first,
// and returns the delivered chunks as (size, time of delivery).
std::vector<std::pair<std::size_t, std::chrono::microseconds>> replay(const std::vector<Arrival>& arrivals,
                                                                     std::chrono::microseconds until) {
  ShellLoopCore core;
  // Deliveries are recorded as differences from `t0`, so its own value cancels out and the results
  // don't depend on the real clock.
  const auto t0 = LoopClock::time_point{} + 1h;
  std::vector<std::pair<std::size_t, std::chrono::microseconds>> out;
  auto record = [&](const ShellLoopCore::Step& s, LoopClock::time_point now) {
    if (s.chunk) out.emplace_back(s.chunk->size(), std::chrono::duration_cast<std::chrono::microseconds>(now - t0));
  };
  // Asks for the next wake again after every `on_time`, so the loop ends only if handling a wake
  // clears it or moves it on. A timer due exactly at `limit` still fires, and thus comes before an
  // arrival at that same instant.
  auto fire_until = [&](LoopClock::time_point limit) {
    while (auto w = core.next_wake()) {
      if (*w > limit) break;
      record(core.on_time(*w), *w);
    }
  };
  for (const auto& a : arrivals) {
    fire_until(t0 + a.at);
    auto data = bytes(a.size);
    record(core.on_output(data, t0 + a.at), t0 + a.at);
  }
  // Without this last run a batch below the threshold would still be waiting after the final
  // arrival and be missing from the result.
  fire_until(t0 + until);
  return out;
}

TEST(ShellLoopBatching, ChunksFollowThresholdAndDelay) {
  using P = std::vector<std::pair<std::size_t, std::chrono::microseconds>>;
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    P chunks;
  };
  // The 8 ms run from the first byte of a batch. In the second case 32,768 + 32,768 reach 65,536
  // at 100 us and go out at once; the 4,464 bytes at 200 us open a new batch, due at 200 + 8,000 =
  // 8,200 us. The third case shows that a batch over the threshold is not cut: 70,000 bytes leave
  // whole.
  const std::vector<Case> cases = {
      {"one small burst waits 8 ms", {{0us, 100}}, P{{100, 8000us}}},
      {"70,000 bytes in 32,768 + 32,768 + 4,464",
       {{0us, 32768}, {100us, 32768}, {200us, 4464}},
       P{{65536, 100us}, {4464, 8200us}}},
      {"40,000 + 30,000 make one chunk", {{0us, 40000}, {50us, 30000}}, P{{70000, 50us}}},
      {"a later message does not move the delivery time",
       {{0us, 10}, {5000us, 10}, {7999us, 10}},
       P{{30, 8000us}}},
      {"output after a delivery starts a new batch", {{0us, 10}, {9000us, 20}}, P{{10, 8000us}, {20, 17000us}}},
      {"exactly the threshold is delivered at once", {{0us, 65536}}, P{{65536, 0us}}},
      {"65,535 bytes wait for the delay", {{0us, 65535}}, P{{65535, 8000us}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replay(c.arrivals, 1s), c.chunks) << c.name;
  }
}

TEST(ShellLoopBatching, NothingPendingMeansNoTimer) {
  ShellLoopCore core;
  EXPECT_FALSE(core.next_wake());
  // An empty message must not open a batch, or it would start a timer with nothing to deliver.
  auto none = core.on_output({}, LoopClock::now());
  EXPECT_FALSE(none.chunk);
  EXPECT_FALSE(core.next_wake());
}

TEST(ShellLoopEnd, ReasonsAndFinalChunk) {
  const auto now = LoopClock::now();
  struct Case {
    const char* name;
    std::function<ShellLoopCore::Step(ShellLoopCore&)> end;
    std::string reason;
  };
  // The flag of `on_closed` selects the reason: false for the channel alone, true for the whole
  // session.
  const std::vector<Case> cases = {
      {"channel close", [](ShellLoopCore& c) { return c.on_closed(false); }, "Channel closed"},
      {"session gone", [](ShellLoopCore& c) { return c.on_closed(true); }, "Connection closed"},
      {"write failed", [](ShellLoopCore& c) { return c.on_write_failed(); }, "Write failed"},
      {"user", [](ShellLoopCore& c) { return c.on_input_closed(); }, "Disconnected by user"},
  };
  for (const auto& c : cases) {
    ShellLoopCore core;
    auto data = bytes(300);
    // 300 bytes stay below the threshold, so they are still pending when the end comes and must
    // leave in the same step that reports it.
    EXPECT_FALSE(core.on_output(data, now).chunk);
    auto s = c.end(core);
    EXPECT_TRUE(s.finished) << c.name;
    ASSERT_TRUE(s.chunk) << c.name;
    EXPECT_EQ(s.chunk->size(), 300u) << c.name;
    EXPECT_EQ(core.reason(), c.reason) << c.name;
    // Nothing changes the reason once it is set.
    EXPECT_FALSE(core.on_closed(true).finished);
    EXPECT_EQ(core.reason(), c.reason) << c.name;
    // A finished loop asks for no further wake, even though a batch timer was running when it
    // ended.
    EXPECT_FALSE(core.next_wake());
  }
}

TEST(ShellLoopEnd, OutputAfterExitStatusIsStillDelivered) {
  ShellLoopCore core;
  const auto t0 = LoopClock::now();
  // The exit status alone does not finish the loop, since output may still follow; it takes the
  // end of file as well.
  EXPECT_FALSE(core.on_exit_status(130, t0).finished);
  EXPECT_FALSE(core.finished());
  auto late = bytes(50);
  EXPECT_FALSE(core.on_output(late, t0 + 1ms).chunk);
  // At 2 ms the batch's own delay has not run out, so it is the end of file that releases the 50
  // bytes.
  auto eof = core.on_eof(t0 + 2ms);
  EXPECT_TRUE(eof.finished);
  ASSERT_TRUE(eof.chunk);
  EXPECT_EQ(eof.chunk->size(), 50u);
  EXPECT_EQ(core.reason(), "Shell exited (code 130)");
}

TEST(ShellLoopEnd, EndOfFileWaitsForTheExitStatusOrTheClose) {
  const auto t0 = LoopClock::now();
  {
    ShellLoopCore core;
    auto data = bytes(7);
    core.on_output(data, t0);
    auto eof = core.on_eof(t0);
    EXPECT_FALSE(eof.finished);
    ASSERT_TRUE(eof.chunk);  // nothing more can join this batch
    EXPECT_EQ(eof.chunk->size(), 7u);
    // The two events may come in either order; whichever is second finishes the loop, and the
    // reason carries the code.
    EXPECT_TRUE(core.on_exit_status(130, t0 + 1ms).finished);
    EXPECT_EQ(core.reason(), "Shell exited (code 130)");
  }
  {
    ShellLoopCore core;
    core.on_eof(t0);
    EXPECT_TRUE(core.on_closed(false).finished);
    EXPECT_EQ(core.reason(), "Channel closed");
  }
  {
    ShellLoopCore core;
    core.on_eof(t0);
    // With no output pending, this wake can only come from the end of file. It bounds the wait for
    // a status or close that never arrives, and the reason then falls back to the channel's close.
    ASSERT_TRUE(core.next_wake());
    EXPECT_TRUE(core.on_time(*core.next_wake()).finished);
    EXPECT_EQ(core.reason(), "Channel closed");
  }
}

TEST(ShellLoopEnd, ExitStatusThenSessionLossKeepsTheExitReason) {
  ShellLoopCore core;
  core.on_exit_status(0, LoopClock::now());
  // Without the earlier status this call would give "Connection closed"; a known exit code takes
  // precedence.
  EXPECT_TRUE(core.on_closed(true).finished);
  EXPECT_EQ(core.reason(), "Shell exited (code 0)");
}

TEST(ShellLoopEnd, ExitWithoutEndOfFileEndsAfterTheDrainLimit) {
  ShellLoopCore core;
  const auto t0 = LoopClock::now();
  core.on_exit_status(2, t0);
  auto data = bytes(10);
  core.on_output(data, t0 + 1s);
  // The batch is delivered on time, the session goes on draining.
  auto first = core.on_time(*core.next_wake());
  ASSERT_TRUE(first.chunk);
  EXPECT_FALSE(first.finished);
  auto wake = core.next_wake();
  ASSERT_TRUE(wake);
  // The drain limit counts from the last output at 1 s, not from the exit status at `t0` nor from
  // the batch's delivery, so a shell that keeps sending is not cut off.
  EXPECT_EQ(*wake, t0 + 1s + kExitDrainLimit);
  // A call before the deadline must leave the session open, even one just 1 ms early.
  EXPECT_FALSE(core.on_time(*wake - 1ms).finished);
  EXPECT_TRUE(core.on_time(*wake).finished);
  EXPECT_EQ(core.reason(), "Shell exited (code 2)");
}

}  // namespace
}  // namespace hv
