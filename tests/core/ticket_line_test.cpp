// The ticket line: work runs in the order its tickets were taken, whatever order it starts
// waiting in, and a ticket dropped before its turn holds nobody up; a place waits for the
// tickets before it, holds up none after it, and tells whether one of them had its turn.
#include <gtest/gtest.h>

#include <chrono>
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

TEST(TicketLine, APlaceWaitsForEarlierTicketsAndSeesALaterTurn) {
  TicketLine line;
  auto first = line.take();
  auto place = line.place();
  auto other_place = line.place();
  auto dropped = line.take();
  dropped.release();
  auto reached = test::start_task(place.reached());
  EXPECT_EQ(reached.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  first.release();
  reached.get();
  // Another place and a dropped ticket passed over are no turn of a later call.
  EXPECT_FALSE(place.overtaken());
  EXPECT_FALSE(other_place.overtaken());
  // A ticket taken after both places has its turn at once: neither holds it up.
  auto later = line.take();
  test::run_task(later.turn());
  EXPECT_TRUE(place.overtaken());
  EXPECT_TRUE(other_place.overtaken());
  // A place taken now comes after every ticket taken so far.
  auto last = line.place();
  auto last_reached = test::start_task(last.reached());
  EXPECT_EQ(last_reached.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  later.release();
  last_reached.get();
  EXPECT_FALSE(last.overtaken());
  test::run_task(TicketLine::Place().reached());
  EXPECT_FALSE(TicketLine::Place().overtaken());
}

}  // namespace
}  // namespace hv
