#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "lib/runtime.h"

namespace hv {
namespace {

template <class T>
T run_task(Task<T> t) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(Runtime::global().executor(), std::move(t), [&p](std::exception_ptr e, T v) {
    if (e) p.set_exception(e);
    else p.set_value(std::move(v));
  });
  return f.get();
}

TEST(Runtime, HasOneWorkerPerProcessor) {
  EXPECT_EQ(Runtime::global().workers(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Runtime, RunBlockingReturnsValueAndException) {
  EXPECT_EQ(run_task([]() -> Task<int> { co_return co_await run_blocking([] { return 42; }); }()), 42);
  auto failing = []() -> Task<int> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what()) == "boom" ? 1 : 0;
    }
    co_return 0;
  };
  EXPECT_EQ(run_task(failing()), 1);
}

// Blocking steps that wait for each other must each get a thread of their own, far beyond
// the number of workers.
TEST(Runtime, TryRunBlockingGivesNothingForAJobThatThrows) {
  auto got = run_task([]() -> Task<std::optional<int>> {
    auto fn = [] { return 7; };
    co_return co_await try_run_blocking(std::move(fn));
  }());
  EXPECT_EQ(got, std::optional<int>(7));
  auto lost = run_task([]() -> Task<std::optional<int>> {
    auto fn = []() -> int { throw std::runtime_error("boom"); };
    co_return co_await try_run_blocking(std::move(fn));
  }());
  EXPECT_FALSE(lost);
}

TEST(Runtime, BlockingPoolGrowsPastTheWorkers) {
  constexpr int kSteps = 40;
  std::atomic<int> arrived{0};
  std::vector<std::future<void>> done;
  BlockingPool pool(64);
  std::promise<void> all_in;
  auto gate = all_in.get_future().share();
  for (int i = 0; i < kSteps; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    pool.submit([&, p, gate] {
      if (++arrived == kSteps) all_in.set_value();
      gate.wait();
      p->set_value();
    });
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_GE(pool.threads(), static_cast<std::size_t>(kSteps));
}

TEST(AsyncRwLock, ReadersShareWritersExclude) {
  auto test = []() -> Task<bool> {
    AsyncRwLock lock;
    auto r1 = co_await lock.read();
    auto r2 = lock.try_read();  // readers share
    bool shared = r2.has_value();
    bool excluded = !lock.try_write().has_value();
    r2.reset();
    r1.release();
    bool free_again = lock.try_write().has_value();
    co_return shared && excluded && free_again;
  };
  EXPECT_TRUE(run_task(test()));
}

// Many tasks incrementing under the lock never lose an update, and a writer queued behind
// readers gets its turn.
TEST(AsyncRwLock, SerialisesWritersAcrossWorkers) {
  Locked<int> counter(0);
  constexpr int kTasks = 200;
  std::atomic<int> finished{0};
  std::promise<void> all;
  for (int i = 0; i < kTasks; ++i) {
    Runtime::global().spawn([&]() -> Task<> {
      {
        auto r = co_await counter.read();
        (void)*r;
      }
      {
        auto w = co_await counter.write();
        int v = *w;
        co_await sleep_for(std::chrono::microseconds(50));
        *w = v + 1;
      }
      if (++finished == kTasks) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto final_value = run_task([&]() -> Task<int> { co_return *co_await counter.read(); }());
  EXPECT_EQ(final_value, kTasks);
}

// A plain thread that takes the lock by blocking waits in line with the tasks: it gets the
// lock only after the holder leaves, and excludes tasks while it holds it.
TEST(AsyncRwLock, PlainThreadBlocksUntilGranted) {
  Locked<int> value(0);
  auto held = value.try_write();
  ASSERT_TRUE(held);
  std::atomic<bool> got{false};
  std::thread plain([&] {
    auto w = value.write_blocking();
    got = true;
    *w = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    *w = 2;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  held.reset();
  while (!got) std::this_thread::yield();
  // The task queued behind the thread sees only the value it left.
  auto seen = run_task([&]() -> Task<int> { co_return *co_await value.read(); }());
  plain.join();
  EXPECT_EQ(seen, 2);
  auto again = value.write_blocking();  // free: taken at once
  EXPECT_EQ(*again, 2);
}

}  // namespace
}  // namespace hv
