// A value delivered once from any thread to one waiting coroutine, optionally with a time
// limit on the wait: the reply slot of a request, the result of a step that is abandoned
// when it takes too long. Setting a value nobody waits for any more is harmless. A Sender
// hands the slot to whoever answers: dropping it unsent closes the slot, so the waiter
// learns that no value will come rather than waiting for ever.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/runtime.h"

namespace hv {

template <class T>
class OneShot {
 public:
  // The answering side of a shared slot; move-only.
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<OneShot> slot) : slot_(std::move(slot)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        drop();
        slot_ = std::move(o.slot_);
      }
      return *this;
    }
    ~Sender() { drop(); }
    void send(T value) {
      if (slot_) std::exchange(slot_, nullptr)->set(std::move(value));
    }

   private:
    void drop() {
      if (slot_) std::exchange(slot_, nullptr)->close();
    }
    std::shared_ptr<OneShot> slot_;
  };

  // The first value wins; later ones are dropped.
  void set(T v) {
    std::function<void()> wake;
    {
      std::lock_guard lk(mu_);
      if (value_ || done_ || closed_) return;
      value_.emplace(std::move(v));
      wake = std::move(waker_);
    }
    if (wake) wake();
  }

  // No value will come: the wait ends with none.
  void close() {
    std::function<void()> wake;
    {
      std::lock_guard lk(mu_);
      if (value_ || closed_) return;
      closed_ = true;
      wake = std::move(waker_);
    }
    if (wake) wake();
  }

  bool ready() const {
    std::lock_guard lk(mu_);
    return value_.has_value();
  }

  // Waits for the value; none when `limit` passes first. Only one coroutine may wait, once.
  // A cancellation of the awaiting coroutine (asio's, as a tool call gets when its caller
  // gives up) ends the wait with operation_aborted unless the value is already in.
  Task<std::optional<T>> wait(std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
    {
      std::lock_guard lk(mu_);
      if (value_ || closed_) {
        done_ = true;
        co_return std::move(value_);
      }
    }
    auto ex = co_await asio::this_coro::executor;
    std::optional<asio::steady_timer> timer;
    if (limit) timer.emplace(ex, *limit);
    asio::cancellation_slot cancel_slot;
    // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
    auto initiate = [this, ex, &timer, &cancel_slot](auto handler) {
      cancel_slot = asio::get_associated_cancellation_slot(handler);
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      auto fired = std::make_shared<std::atomic<bool>>(false);
      auto wake = [shared, fired, ex] {
        if (!fired->exchange(true)) asio::post(ex, [shared] { std::move(*shared)(); });
      };
      std::unique_lock lk(mu_);
      if (value_ || closed_) {
        lk.unlock();
        wake();
        return;
      }
      // Armed under the lock and last: once the waker is published, another thread may
      // set the value and resume this coroutine, which then ends and frees its frame
      // (the timer) and perhaps this object.
      waker_ = wake;
      if (timer) timer->async_wait([wake](const boost::system::error_code&) { wake(); });
      if (cancel_slot.is_connected()) cancel_slot.assign([wake](asio::cancellation_type) { wake(); });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
    if (cancel_slot.is_connected()) cancel_slot.clear();
    if (timer) timer->cancel();
    {
      std::lock_guard lk(mu_);
      done_ = true;
      waker_ = nullptr;
      if (value_) co_return std::move(value_);
    }
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      boost::asio::detail::throw_error(asio::error::operation_aborted, "OneShot::wait");
    co_return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
  std::function<void()> waker_;
  bool done_ = false;
  bool closed_ = false;
};

}  // namespace hv
