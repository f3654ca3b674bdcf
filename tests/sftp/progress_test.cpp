// The transfer tracker with a fake clock, and the cancelled set's expiry.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "sftp/cancelled_transfers.h"
#include "sftp/progress.h"

namespace hv {
namespace {

using namespace std::chrono_literals;

struct Recorder {
  struct Timer {
    ProgressTracker::Clock::time_point when;
    std::function<void()> fire;
  };
  std::vector<TransferProgress> events;
  std::vector<Timer> timers;
  ProgressTracker::Clock::time_point now{};
  ProgressTracker make(std::string id = "t1", std::uint32_t files = 3, std::uint64_t total = 300,
                       std::string direction = "upload") {
    return ProgressTracker(
        std::move(id), [this](const TransferProgress& p) { events.push_back(p); }, std::move(direction), files, total,
        [this] { return now; },
        [this](ProgressTracker::Clock::time_point when, std::function<void()> fire) {
          timers.push_back({when, std::move(fire)});
        });
  }
  // Moves the clock on and fires the timers that are due, as the runtime would.
  void advance(std::chrono::milliseconds d) {
    now += d;
    for (std::size_t i = 0; i < timers.size();) {
      if (timers[i].when > now) {
        ++i;
        continue;
      }
      auto fire = std::move(timers[i].fire);
      timers.erase(timers.begin() + std::ptrdiff_t(i));
      fire();
      i = 0;
    }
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
  EXPECT_EQ(r.events.size(), 1u);  // inside the 100 ms
  t.file_done();                   // a file's end and the next start go out at once
  t.begin_file("/srv/b.txt");
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[1].files_done, 1u);
  EXPECT_EQ(r.events[1].transferred, 10u);
  EXPECT_EQ(r.events[2].file_name, "b.txt");
  r.now += 50ms;
  t.add_bytes(5);  // inside the interval the start restarted
  EXPECT_EQ(r.events.size(), 3u);
  r.now += 50ms;
  t.add_bytes(5);  // 100 ms after the last event: sent with the latest state
  ASSERT_EQ(r.events.size(), 4u);
  EXPECT_EQ(r.events[3].transferred, 20u);
  EXPECT_TRUE(r.events[3].failures.empty());
  r.now += 1ms;
  t.finish_error(std::nullopt);
  ASSERT_EQ(r.events.size(), 5u);
  EXPECT_TRUE(r.events[4].done);
  EXPECT_EQ(r.events[4].bytes_per_sec, 0);
  // Nothing follows the final event.
  r.now += 1s;
  t.add_bytes(1);
  EXPECT_EQ(r.events.size(), 5u);
}

// Counts inside the interval are held back and go out when it ends, with the latest state;
// a change of scanning or of the failures goes out at once.
TEST(ProgressTracker, HeldBackCountsGoOutAtTheEndOfTheirInterval) {
  Recorder r;
  auto t = r.make();
  t.begin_file("/srv/a.txt");
  r.advance(30ms);
  t.add_bytes(7);
  t.update("/srv/sub", 2);
  ASSERT_EQ(r.events.size(), 1u);
  ASSERT_EQ(r.timers.size(), 1u);  // one timer however many counts wait
  EXPECT_EQ(r.timers[0].when, ProgressTracker::Clock::time_point{} + 100ms);
  r.advance(69ms);
  EXPECT_EQ(r.events.size(), 1u);
  r.advance(1ms);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[1].file_name, "/srv/sub");
  EXPECT_EQ(r.events[1].transferred, 7u);
  EXPECT_FALSE(r.events[1].done);
  EXPECT_TRUE(r.timers.empty());
  // Nothing held: the end of the next interval sends nothing.
  r.advance(200ms);
  EXPECT_EQ(r.events.size(), 2u);

  // A failure inside an interval goes out at once and restarts the interval: a count held
  // before it waits for the new interval's end.
  t.begin_file("/srv/b.txt");  // sent: 200 ms since the last event
  r.advance(10ms);
  t.add_bytes(1);
  r.advance(10ms);
  t.add_failure("b.txt", "I/O error: gone");
  ASSERT_EQ(r.events.size(), 4u);
  EXPECT_EQ(r.events[3].skipped, 1u);
  EXPECT_EQ(r.events[3].transferred, 8u);
  r.advance(80ms);  // the first timer fires, but only 80 ms have passed since the failure
  EXPECT_EQ(r.events.size(), 4u);
  t.add_bytes(2);
  r.advance(20ms);
  ASSERT_EQ(r.events.size(), 5u);
  EXPECT_EQ(r.events[4].transferred, 10u);
}

// The events of a short transfer, whatever the clock: a change of state, a file's end held
// back and the final event each reach the web UI.
TEST(ProgressTracker, ShortTransfersKeepTheirEvents) {
  struct Case {
    const char* name;
    std::function<void(ProgressTracker&)> run;
    std::vector<std::string> expected;  // per event: scanning, filesDone, skipped, done
  };
  auto brief = [](const TransferProgress& e) {
    return fmt::format("s{} f{} k{} d{}", int(e.scanning), e.files_done, e.skipped, int(e.done));
  };
  const std::vector<Case> cases{
      {"download of no items",
       [](ProgressTracker& t) {
         t.set_scanning(true);
         t.set_totals(0, 0);
         t.set_scanning(false);
         t.finish_error(std::nullopt);
       },
       {"s1 f0 k0 d0", "s0 f0 k0 d0", "s0 f0 k0 d1"}},
      {"one staged file",
       [](ProgressTracker& t) {
         t.begin_file("/srv/a");
         t.add_bytes(5);
         t.file_done();
         t.finish_error(std::nullopt);
       },
       {"s0 f0 k0 d0", "s0 f1 k0 d0", "s0 f1 k0 d1"}},
      {"a folder that cannot be listed, then its file fails",
       [](ProgressTracker& t) {
         t.set_scanning(true);
         t.update("/srv/d", 0);
         t.add_failure("/srv/d", "Permission denied");
         t.set_totals(1, 0);
         t.set_scanning(false);
         t.begin_file("/srv/x");
         t.add_failure("x", "SFTP error: No such file");
         t.finish_cancelled();
       },
       {"s1 f0 k0 d0", "s1 f0 k0 d0", "s1 f0 k1 d0", "s0 f0 k1 d0", "s0 f0 k1 d0", "s0 f0 k2 d0", "s0 f0 k2 d1"}},
      {"three small files inside one interval",
       [](ProgressTracker& t) {
         for (const char* f : {"/srv/a", "/srv/b", "/srv/c"}) {
           t.begin_file(f);
           t.add_bytes(3);
           t.file_done();
         }
         t.finish_error(std::nullopt);
       },
       {"s0 f0 k0 d0", "s0 f1 k0 d0", "s0 f1 k0 d0", "s0 f2 k0 d0", "s0 f2 k0 d0", "s0 f3 k0 d0", "s0 f3 k0 d1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    {
      auto t = r.make("t9", 0, 0, "download");
      c.run(t);
    }
    std::vector<std::string> got;
    for (const auto& e : r.events) got.push_back(brief(e));
    EXPECT_EQ(got, c.expected);
    // Nothing is left to send once the tracker has gone.
    r.advance(1s);
    EXPECT_EQ(r.events.size(), c.expected.size());
  }
}

// The runtime's timer sends what a tracker holds back while the transfer waits.
TEST(ProgressTracker, TheRuntimeSendsHeldBackStateWhileTheTransferWaits) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TransferProgress> events;
  ProgressTracker t("t10", [&](const TransferProgress& p) {
    std::lock_guard lk(mu);
    events.push_back(p);
    cv.notify_all();
  }, "download", 2, 0);
  t.begin_file("/srv/a");
  t.add_bytes(5);  // inside the first interval: held back
  std::unique_lock lk(mu);
  // A generous bound only against a hang: the flush comes after about 100 ms.
  ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return !events.empty() && events.back().transferred == 5; }));
  EXPECT_EQ(events.size(), 2u);
  EXPECT_FALSE(events.back().done);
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
