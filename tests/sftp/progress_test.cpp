// The transfer tracker with a fake clock, and the cancelled set's expiry.
#include <gtest/gtest.h>

#include "sftp/cancelled_transfers.h"
#include "sftp/progress.h"

namespace hv {
namespace {

using namespace std::chrono_literals;

struct Recorder {
  std::vector<TransferProgress> events;
  ProgressTracker::Clock::time_point now{};
  ProgressTracker make(std::string id = "t1", std::uint32_t files = 3, std::uint64_t total = 300) {
    return ProgressTracker(std::move(id), [this](const TransferProgress& p) { events.push_back(p); }, "upload", files,
                           total, [this] { return now; });
  }
};

TEST(ProgressTracker, FirstEventAtOnceLaterOnesThrottledFinalAlways) {
  Recorder r;
  auto t = r.make();
  t.begin_file("/srv/a.txt");
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].file_name, "a.txt");
  r.now += 50ms;
  t.add_bytes(10);
  t.file_done();
  t.begin_file("/srv/b.txt");
  EXPECT_EQ(r.events.size(), 1u);  // inside the 100 ms
  r.now += 50ms;
  t.add_bytes(5);  // 100 ms after the last event: sent with the latest state
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[1].file_name, "b.txt");
  EXPECT_EQ(r.events[1].files_done, 1u);
  EXPECT_EQ(r.events[1].transferred, 15u);
  EXPECT_TRUE(r.events[1].failures.empty());
  r.now += 1ms;
  t.finish_error(std::nullopt);
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_TRUE(r.events[2].done);
  EXPECT_EQ(r.events[2].bytes_per_sec, 0);
  // Nothing follows the final event.
  r.now += 1s;
  t.add_bytes(1);
  EXPECT_EQ(r.events.size(), 3u);
}

TEST(ProgressTracker, RateFromTheLastClosedHalfSecondWindow) {
  Recorder r;
  auto t = r.make();
  t.add_bytes(1000);  // first event, window only 0 s old
  EXPECT_EQ(r.events.back().bytes_per_sec, 0);
  r.now += 400ms;
  t.add_bytes(1000);
  EXPECT_EQ(r.events.back().bytes_per_sec, 0);  // window not closed yet
  r.now += 100ms;
  t.add_bytes(3000);  // 5000 bytes in 0.5 s
  EXPECT_DOUBLE_EQ(r.events.back().bytes_per_sec, 10000.0);
  r.now += 100ms;
  t.add_bytes(1);
  EXPECT_DOUBLE_EQ(r.events.back().bytes_per_sec, 10000.0);  // kept until the next window closes
}

TEST(ProgressTracker, FiftyOneFailuresKeepFiftyAndCountAll) {
  Recorder r;
  auto t = r.make("t2", 51, 0);
  for (int i = 0; i < 51; ++i) t.add_failure("f" + std::to_string(i), "SFTP error: Permission denied");
  for (const auto& e : r.events) EXPECT_TRUE(e.failures.empty());
  t.finish_error(std::nullopt);
  const auto& last = r.events.back();
  EXPECT_EQ(last.skipped, 51u);
  ASSERT_EQ(last.failures.size(), 50u);
  EXPECT_EQ(last.failures.front(), "f0: SFTP error: Permission denied");
  EXPECT_EQ(last.failures.back(), "f49: SFTP error: Permission denied");
}

TEST(ProgressTracker, RecordKeysInOrder) {
  TransferProgress p;
  p.id = "x";
  p.direction = "download";
  auto j = to_json(p);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected{"id",          "direction", "fileName", "filesDone", "filesTotal",
                                          "transferred", "total",     "bytesPerSec", "done",   "cancelled",
                                          "error",       "scanning",  "skipped",  "failures"};
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(j["error"].is_null());
}

TEST(ProgressTracker, FinishCancelledForgetsTheIdAndMarksTheEvent) {
  Recorder r;
  cancel_transfer("t3");
  auto t = r.make("t3");
  t.finish_cancelled();
  EXPECT_FALSE(is_transfer_cancelled("t3"));
  EXPECT_TRUE(r.events.back().cancelled);
  EXPECT_TRUE(r.events.back().done);
}

TEST(CancelledTransfers, UnheldIdsExpireHeldOnesStay) {
  cancel_transfer("early");
  cancel_transfer("running");
  {
    TransferIdHold hold("running");
    expire_cancelled_transfers(std::chrono::steady_clock::now() + kCancelledIdKeep - 1s);
    EXPECT_TRUE(is_transfer_cancelled("early"));  // a cancel that comes before its transfer still counts
    expire_cancelled_transfers(std::chrono::steady_clock::now() + kCancelledIdKeep + 1s);
    EXPECT_FALSE(is_transfer_cancelled("early"));
    EXPECT_TRUE(is_transfer_cancelled("running"));
  }
  // Every end of a worker forgets its id.
  EXPECT_FALSE(is_transfer_cancelled("running"));
}

}  // namespace
}  // namespace hv
