#include "lib/ticket_line.h"

namespace hv {

namespace {

// Suspends the awaiting coroutine until `wake` runs; `enlist` files the wake under the
// line's lock, or runs it at once when the wait is already over. Named, not a temporary
// of the co_await expression (g++ 12 would destroy it twice).
template <class Enlist>
Task<> wait_for_wake(Enlist enlist) {
  auto ex = co_await asio::this_coro::executor;
  auto initiation = [enlist = std::move(enlist), ex](auto handler) mutable {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    std::function<void()> wake = [shared, ex] { asio::post(ex, [shared] { std::move (*shared)(); }); };
    enlist(std::move(wake));
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
}

}  // namespace

void TicketLine::advance(Shared& line, std::vector<std::function<void()>>& wakes) {
  while (line.released_early.erase(line.serving)) ++line.serving;
  // A ticket already taken whose turn this is: its turn has come.
  if (line.serving < line.next) line.turns_given = line.serving + 1;
  if (auto it = line.waiting.find(line.serving); it != line.waiting.end()) {
    wakes.push_back(std::move(it->second));
    line.waiting.erase(it);
  }
  auto end = line.reaching.lower_bound(line.serving);
  for (auto it = line.reaching.begin(); it != end; ++it) wakes.push_back(std::move(it->second));
  line.reaching.erase(line.reaching.begin(), end);
}

TicketLine::Ticket TicketLine::take() {
  std::lock_guard lk(shared_->mu);
  std::uint64_t n = shared_->next++;
  if (n == shared_->serving) shared_->turns_given = n + 1;
  return Ticket(shared_, n);
}

TicketLine::Place TicketLine::place() {
  std::vector<std::function<void()>> wakes;
  std::uint64_t n = 0;
  {
    std::lock_guard lk(shared_->mu);
    n = shared_->next++;
    shared_->released_early.insert(n);
    if (n == shared_->serving) advance(*shared_, wakes);
  }
  for (auto& wake : wakes) wake();
  return Place(shared_, n);
}

Task<> TicketLine::Ticket::turn() {
  if (!line_) co_return;
  {
    std::lock_guard lk(line_->mu);
    if (line_->serving == number_) co_return;
  }
  auto enlist = [line = line_, n = number_](std::function<void()> wake) {
    std::unique_lock lk(line->mu);
    // Checked again under the lock: the ticket before may have finished meanwhile.
    if (line->serving == n) {
      lk.unlock();
      wake();
      return;
    }
    line->waiting.emplace(n, std::move(wake));
  };
  co_await wait_for_wake(std::move(enlist));
}

void TicketLine::Ticket::release() {
  if (!line_) return;
  auto line = std::move(line_);
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lk(line->mu);
    line->waiting.erase(number_);
    if (number_ != line->serving) {
      line->released_early.insert(number_);
      return;
    }
    ++line->serving;
    advance(*line, wakes);
  }
  for (auto& wake : wakes) wake();
}

Task<> TicketLine::Place::reached() const {
  if (!line_) co_return;
  {
    std::lock_guard lk(line_->mu);
    if (line_->serving > number_) co_return;
  }
  auto enlist = [line = line_, n = number_](std::function<void()> wake) {
    std::unique_lock lk(line->mu);
    if (line->serving > n) {
      lk.unlock();
      wake();
      return;
    }
    line->reaching.emplace(n, std::move(wake));
  };
  co_await wait_for_wake(std::move(enlist));
}

bool TicketLine::Place::overtaken() const {
  if (!line_) return false;
  std::lock_guard lk(line_->mu);
  return line_->turns_given > number_ + 1;
}

}  // namespace hv
