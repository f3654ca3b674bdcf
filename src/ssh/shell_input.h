// What travels into a connection's shell session loop, and the queue that carries it: an
// unbounded queue with many senders and exactly one receiver. The receiver can be
// released (a connection without a shell releases it at once), after which every send
// fails; when every sender has gone, the receiver's wait ends with none. A sender can
// also hang up (`hang_up`): the receiver can tell at once, before the last item reaches
// it, so that whoever ends the session next still knows who asked first.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "ssh/session_actor.h"

namespace hv {

// Terminal sizes are read over the whole u32 range, but a server keeps them in 16-bit
// fields (the terminal's window size) and libssh passes them on through an int; what goes
// into a PTY request and a window-change request is clamped to what both can hold, so the
// server sees the largest size rather than a truncated one.
inline constexpr std::uint32_t kMaxTerminalCells = 65535;
constexpr std::uint32_t clamp_terminal_cells(std::uint32_t n) { return n < kMaxTerminalCells ? n : kMaxTerminalCells; }

struct ShellInput {
  struct Data {
    std::vector<std::uint8_t> bytes;
  };
  struct Resize {
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
  };
  struct Close {};
  std::variant<Data, Resize, Close> value;
};

template <class T>
class InputQueue {
  struct State {
    std::mutex mu;
    std::deque<T> items;
    bool receiver_alive = true;
    bool hung_up = false;
    std::size_t senders = 0;
    std::shared_ptr<detail::Completion<std::optional<T>>> waiter;
  };

 public:
  class Receiver;

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { add(); }
    Sender(const Sender& o) : s_(o.s_) { add(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { drop(); }

    // False when the receiver has been released (the item is dropped).
    bool send(T item) const {
      if (!s_) return false;
      std::shared_ptr<detail::Completion<std::optional<T>>> w;
      {
        std::lock_guard lk(s_->mu);
        if (!s_->receiver_alive) return false;
        if (s_->waiter && s_->items.empty()) {
          w = std::move(s_->waiter);
          s_->waiter.reset();
        } else {
          s_->items.push_back(std::move(item));
          return true;
        }
      }
      AppResult<std::optional<T>> r(std::optional<T>(std::move(item)));
      if (!w->offer(r)) {
        std::lock_guard lk(s_->mu);
        s_->items.push_front(std::move(**r));
      }
      return true;
    }
    // Marks the queue as hung up, then sends `last`. The mark is seen at once by
    // `hung_up()`, while `last` waits its turn behind what is already queued.
    bool hang_up(T last) const {
      if (!s_) return false;
      {
        std::lock_guard lk(s_->mu);
        s_->hung_up = true;  // unseen once the receiver is released; `send` then fails
      }
      return send(std::move(last));
    }
    bool is_closed() const {
      if (!s_) return true;
      std::lock_guard lk(s_->mu);
      return !s_->receiver_alive;
    }

   private:
    void add() {
      if (!s_) return;
      std::lock_guard lk(s_->mu);
      ++s_->senders;
    }
    void drop() {
      if (!s_) return;
      std::shared_ptr<detail::Completion<std::optional<T>>> w;
      {
        std::lock_guard lk(s_->mu);
        if (--s_->senders == 0 && s_->items.empty()) {
          w = std::move(s_->waiter);
          s_->waiter.reset();
        }
      }
      if (w) w->complete(std::optional<T>());
      s_.reset();
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Receiver() { release(); }

    // The next item in send order; none once every sender has gone and the queue is empty.
    Task<std::optional<T>> recv() {
      if (!s_) co_return std::nullopt;
      auto c = std::make_shared<detail::Completion<std::optional<T>>>();
      {
        std::lock_guard lk(s_->mu);
        if (!s_->items.empty()) {
          T item = std::move(s_->items.front());
          s_->items.pop_front();
          co_return std::optional<T>(std::move(item));
        }
        if (s_->senders == 0) co_return std::nullopt;
        s_->waiter = c;
      }
      auto r = co_await detail::await_completion<std::optional<T>>(c, std::nullopt);
      if (!r) co_return std::nullopt;
      co_return std::move(*r);
    }

    // Whether a sender has hung up (see `Sender::hang_up`); false once released.
    bool hung_up() const {
      if (!s_) return false;
      std::lock_guard lk(s_->mu);
      return s_->hung_up;
    }

    // From now on every send fails; queued items are dropped.
    void release() {
      if (!s_) return;
      {
        std::lock_guard lk(s_->mu);
        s_->receiver_alive = false;
        s_->items.clear();
      }
      s_.reset();
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

using ShellInputQueue = InputQueue<ShellInput>;

}  // namespace hv
