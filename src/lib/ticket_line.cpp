#include "lib/ticket_line.h"

namespace hv {

TicketLine::Ticket TicketLine::take() {
  std::lock_guard lk(shared_->mu);
  return Ticket(shared_, shared_->next++);
}

Task<> TicketLine::Ticket::turn() {
  if (!line_) co_return;
  {
    std::lock_guard lk(line_->mu);
    if (line_->serving == number_) co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto line = line_;
  auto n = number_;
  // Named, not a temporary of the co_await expression (g++ 12 would destroy it twice).
  auto initiation = [line, n, ex](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto wake = [shared, ex] { asio::post(ex, [shared] { std::move (*shared)(); }); };
        std::unique_lock lk(line->mu);
        // Checked again under the lock: the ticket before may have finished meanwhile.
        if (line->serving == n) {
          lk.unlock();
          wake();
          return;
        }
        line->waiting.emplace(n, std::move(wake));
      };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
}

void TicketLine::Ticket::release() {
  if (!line_) return;
  auto line = std::move(line_);
  std::function<void()> wake;
  {
    std::lock_guard lk(line->mu);
    line->waiting.erase(number_);
    if (number_ != line->serving) {
      line->released_early.insert(number_);
      return;
    }
    ++line->serving;
    while (line->released_early.erase(line->serving)) ++line->serving;
    auto it = line->waiting.find(line->serving);
    if (it != line->waiting.end()) {
      wake = std::move(it->second);
      line->waiting.erase(it);
    }
  }
  if (wake) wake();
}

}  // namespace hv
