// The asynchronous runtime: one Boost.Asio thread pool with a worker per processor that
// runs every asynchronous command and long-lived task as a C++20 coroutine, plus a pool
// for blocking steps (file I/O, name resolution, child processes) that grows on demand to
// 512 threads. Coroutines never block a worker: a step that may block goes through
// `run_blocking`.
//
// Also here: the asynchronous mutex and read-write lock that state records keep their maps
// behind. Their guards release on destruction, so a lock is never held past its scope.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>

namespace hv {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

// Runs plain functions on threads that may block. Threads are started when work waits and
// none is idle, up to the limit; an idle thread ends after a while.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::function<void()> job);
  std::size_t threads() const;

 private:
  void worker();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t max_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::condition_variable done_cv_;
};

class Runtime {
 public:
  // workers == 0: one per logical processor.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 512);
  ~Runtime();

  asio::any_io_executor executor() { return pool_.get_executor(); }
  BlockingPool& blocking() { return blocking_; }
  std::size_t workers() const { return workers_; }

  // Starts a task that nobody awaits. An exception escaping it ends only that task.
  template <class F>
  void spawn(F&& make_task) {
    asio::co_spawn(executor(), std::forward<F>(make_task), [](std::exception_ptr) {});
  }

  void stop();

  // The process's runtime, created on first use.
  static Runtime& global();

 private:
  std::size_t workers_;
  asio::thread_pool pool_;
  BlockingPool blocking_;
};

namespace detail {
template <class T>
struct BlockingOutcome {
  std::optional<T> value;
  std::exception_ptr error;
};
template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
};
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor
// with the result.
template <class F, class R = std::invoke_result_t<F>>
Task<R> run_blocking(F fn) {
  auto ex = co_await asio::this_coro::executor;
  auto& pool = Runtime::global().blocking();
  // The initiation is a named local, not a temporary of the co_await expression: g++ 12
  // destroys a closure or aggregate temporary of a co_await expression twice. Callers
  // must heed the same: name a capturing lambda before `co_await run_blocking(std::move(fn))`.
  auto initiation = [&pool, ex, fn = std::move(fn)](auto handler) mutable {
        // std::function needs a copyable job: the move-only handler lives behind a pointer.
        using Handler = decltype(handler);
        struct Job {
          Handler handler;
          F fn;
          decltype(asio::make_work_guard(ex)) work;
        };
        auto job = std::make_shared<Job>(Job{std::move(handler), std::move(fn), asio::make_work_guard(ex)});
        pool.submit([job]() mutable {
          detail::BlockingOutcome<R> out;
          try {
            if constexpr (std::is_void_v<R>) job->fn();
            else out.value.emplace(job->fn());
          } catch (...) {
            out.error = std::current_exception();
          }
          auto ex2 = job->work.get_executor();
          asio::post(ex2, [job, out = std::move(out)]() mutable {
            std::move(job->handler)(std::move(out));
            job->work.reset();
          });
        });
      };
  auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(detail::BlockingOutcome<R>)>(
      std::move(initiation), asio::use_awaitable);
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

// The same for a caller that reports a job ending without a result (it threw) in its own
// words: nothing then, instead of the exception.
template <class F, class R = std::invoke_result_t<F>>
  requires(!std::is_void_v<R>)
Task<std::optional<R>> try_run_blocking(F fn) {
  try {
    co_return co_await run_blocking(std::move(fn));
  } catch (...) {
    co_return std::nullopt;
  }
}

// Waits for the given time without blocking a worker.
Task<> sleep_for(std::chrono::steady_clock::duration d);

// Frees what OpenSSL keeps for the calling thread (its error queue and random generators).
// A thread that ends on its own calls it last: OpenSSL's own clean-up runs only while the
// thread winds down, and a process that exits meanwhile would find that memory held by a
// thread already gone.
void end_thread_crypto();

class AsyncRwLock;

// A fair asynchronous lock with shared (read) and exclusive (write) holders. Waiters are
// served in arrival order, so a writer is not starved by a stream of readers.
class AsyncRwLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(AsyncRwLock* l, bool exclusive) : lock_(l), exclusive_(exclusive) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), exclusive_(o.exclusive_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) { release(); lock_ = std::exchange(o.lock_, nullptr); exclusive_ = o.exclusive_; }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock(exclusive_);
    }
   private:
    AsyncRwLock* lock_ = nullptr;
    bool exclusive_ = false;
  };

  Task<Guard> read();
  Task<Guard> write();
  // Non-waiting forms for code outside coroutines; empty when the lock is taken.
  std::optional<Guard> try_read();
  std::optional<Guard> try_write();
  // For a plain thread outside the runtime: sleeps until the lock is granted, waiting in
  // line with the coroutines. Never call it on a runtime worker.
  Guard write_blocking();

 private:
  struct Waiter {
    bool exclusive;
    std::function<void()> wake;
  };
  Task<Guard> acquire(bool exclusive);
  void unlock(bool exclusive);
  std::mutex mu_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

// An asynchronous mutex: an AsyncRwLock used only exclusively.
class AsyncMutex {
 public:
  using Guard = AsyncRwLock::Guard;
  Task<Guard> lock() { return lock_.write(); }
  std::optional<Guard> try_lock() { return lock_.try_write(); }
 private:
  AsyncRwLock lock_;
};

// A value behind an asynchronous mutex or read-write lock: the guard gives access.
template <class T>
class Locked {
 public:
  template <class... A>
  explicit Locked(A&&... a) : value_(std::forward<A>(a)...) {}

  class Access {
   public:
    Access(AsyncRwLock::Guard g, T* v) : guard_(std::move(g)), v_(v) {}
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }
   private:
    AsyncRwLock::Guard guard_;
    T* v_;
  };
  class ConstAccess {
   public:
    ConstAccess(AsyncRwLock::Guard g, const T* v) : guard_(std::move(g)), v_(v) {}
    const T& operator*() const { return *v_; }
    const T* operator->() const { return v_; }
   private:
    AsyncRwLock::Guard guard_;
    const T* v_;
  };

  Task<ConstAccess> read() { co_return ConstAccess(co_await lock_.read(), &value_); }
  Task<Access> write() { co_return Access(co_await lock_.write(), &value_); }
  Task<Access> lock() { return write(); }
  std::optional<Access> try_write() {
    auto g = lock_.try_write();
    if (!g) return std::nullopt;
    return Access(std::move(*g), &value_);
  }
  // See AsyncRwLock::write_blocking.
  Access write_blocking() { return Access(lock_.write_blocking(), &value_); }

 private:
  AsyncRwLock lock_;
  T value_;
};

}  // namespace hv
