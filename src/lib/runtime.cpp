#include "lib/runtime.h"

#include <openssl/crypto.h>

#include <boost/asio/redirect_error.hpp>
#include <future>
#include <thread>

namespace hv {
namespace {

// OpenSSL frees its locks and tables in an exit handler of its own. The runtime's workers,
// the session actors and the netstack are never stopped (a task may still run while the
// process exits), and one of them still inside OpenSSL then crashes on a freed lock. The
// process's end releases that memory anyway. This has to be OpenSSL's first initialisation,
// hence a static one here, in the file every program of ours links.
[[maybe_unused]] const int kOpensslWithoutExitHandler = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads) : max_(max_threads ? max_threads : 1) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  done_cv_.wait(lk, [&] { return threads_ == 0; });
}

void BlockingPool::submit(std::function<void()> job) {
  std::lock_guard lk(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size() || threads_ >= max_) {
    cv_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { worker(); }).detach();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

void BlockingPool::worker() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle long enough: let the thread go
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    try {
      job();
    } catch (...) {
      // A blocking step that throws has already reported through its own handler.
    }
    lk.lock();
  }
  lk.unlock();
  end_thread_crypto();
  lk.lock();
  --threads_;
  done_cv_.notify_all();
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : workers_(workers ? workers : std::max(1u, std::thread::hardware_concurrency())),
      pool_(workers_),
      blocking_(blocking_threads) {}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  pool_.stop();
  pool_.join();
}

Runtime& Runtime::global() {
  // Never destroyed: tasks may still be running while the process exits.
  static Runtime* rt = new Runtime();
  return *rt;
}

void end_thread_crypto() { OPENSSL_thread_stop(); }

Task<> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Task<AsyncRwLock::Guard> AsyncRwLock::acquire(bool exclusive) {
  {
    std::lock_guard lk(mu_);
    bool free = exclusive ? (!writer_ && readers_ == 0 && waiters_.empty())
                          : (!writer_ && waiters_.empty());
    if (free) {
      if (exclusive) writer_ = true;
      else ++readers_;
      co_return Guard(this, exclusive);
    }
  }
  auto ex = co_await asio::this_coro::executor;
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice, and this
  // one holds an executor.
  auto initiate = [this, exclusive, ex](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    std::lock_guard lk(mu_);
    // Re-check under the lock: the holder may have left while we were suspending.
    bool free = exclusive ? (!writer_ && readers_ == 0 && waiters_.empty())
                          : (!writer_ && waiters_.empty());
    auto wake = [shared, ex] { asio::post(ex, [shared] { std::move (*shared)(); }); };
    if (free) {
      if (exclusive) writer_ = true;
      else ++readers_;
      wake();
      return;
    }
    waiters_.push_back({exclusive, std::move(wake)});
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
  co_return Guard(this, exclusive);
}

Task<AsyncRwLock::Guard> AsyncRwLock::read() { return acquire(false); }
Task<AsyncRwLock::Guard> AsyncRwLock::write() { return acquire(true); }

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_read() {
  std::lock_guard lk(mu_);
  if (writer_ || !waiters_.empty()) return std::nullopt;
  ++readers_;
  return Guard(this, false);
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_write() {
  std::lock_guard lk(mu_);
  if (writer_ || readers_ || !waiters_.empty()) return std::nullopt;
  writer_ = true;
  return Guard(this, true);
}

AsyncRwLock::Guard AsyncRwLock::write_blocking() {
  std::unique_lock lk(mu_);
  if (!writer_ && readers_ == 0 && waiters_.empty()) {
    writer_ = true;
    return Guard(this, true);
  }
  // unlock() marks the lock as ours before it calls wake, outside mu_.
  auto granted = std::make_shared<std::promise<void>>();
  auto done = granted->get_future();
  waiters_.push_back({true, [granted] { granted->set_value(); }});
  lk.unlock();
  done.wait();
  return Guard(this, true);
}

void AsyncRwLock::unlock(bool exclusive) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(mu_);
    if (exclusive) writer_ = false;
    else --readers_;
    // Hand the lock on in arrival order: one writer, or every reader up to the next writer.
    while (!waiters_.empty()) {
      auto& w = waiters_.front();
      if (w.exclusive) {
        if (writer_ || readers_) break;
        writer_ = true;
        wake.push_back(std::move(w.wake));
        waiters_.pop_front();
        break;
      }
      if (writer_) break;
      ++readers_;
      wake.push_back(std::move(w.wake));
      waiters_.pop_front();
    }
  }
  for (auto& w : wake) w();
}

}  // namespace hv
