// The ticket line: work runs in the order its tickets were taken, whatever order it starts
// waiting in, and a ticket dropped before its turn holds nobody up.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "lib/ticket_line.h"
#include "support/run_task.h"

namespace hv {
namespace {

Task<> in_turn(TicketLine::Ticket ticket, int n, std::mutex& mu, std::vector<int>& order) {
  co_await ticket.turn();
  {
    std::lock_guard lk(mu);
    order.push_back(n);
  }
  // A hop to the blocking pool while the turn is held: nobody else may run meanwhile.
  auto pause = [] {};
  co_await run_blocking(std::move(pause));
  ticket.release();
}

TEST(TicketLine, RunsInTicketOrderWhateverOrderTheWorkStartsIn) {
  TicketLine line;
  std::mutex mu;
  std::vector<int> order;
  std::vector<TicketLine::Ticket> tickets;
  for (int i = 0; i < 64; ++i) tickets.push_back(line.take());
  std::vector<std::future<void>> running;
  // Started last ticket first, so every one but the first has to wait for its turn.
  for (int i = 63; i >= 0; --i) {
    if (i == 20) {
      tickets[i].release();  // dropped before its turn
      continue;
    }
    running.push_back(test::start_task(in_turn(std::move(tickets[i]), i, mu, order)));
  }
  for (auto& r : running) r.get();
  std::vector<int> expected;
  for (int i = 0; i < 64; ++i)
    if (i != 20) expected.push_back(i);
  EXPECT_EQ(order, expected);
  // The line goes on after them.
  test::run_task(in_turn(line.take(), 64, mu, order));
  EXPECT_EQ(order.back(), 64);
}

}  // namespace
}  // namespace hv
