// A line of tickets: work that must be applied in the order it arrived takes a ticket when
// it arrives (synchronously, before any hop to another thread) and waits for its turn before
// it runs. A turn comes once every earlier ticket is done, so the work runs one at a time,
// in the order the tickets were taken, whatever order the runtime's workers start it in.
//
// The dispatcher keeps one line per stored file (App::line): every command that writes that
// file takes its ticket at dispatch.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "lib/runtime.h"

namespace hv {

class TicketLine {
  struct Shared;

 public:
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : line_(std::move(o.line_)), number_(o.number_) {}
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        release();
        line_ = std::move(o.line_);
        number_ = o.number_;
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

    // Resumes (on the awaiting coroutine's executor) once every earlier ticket is done.
    Task<> turn();
    // Done: the next ticket's turn comes. A ticket released before its turn (its work was
    // dropped) is passed over when its turn comes. The destructor releases too.
    void release();

   private:
    friend class TicketLine;
    Ticket(std::shared_ptr<Shared> line, std::uint64_t n) : line_(std::move(line)), number_(n) {}
    std::shared_ptr<Shared> line_;
    std::uint64_t number_ = 0;
  };

  TicketLine() : shared_(std::make_shared<Shared>()) {}

  // The next ticket, in the order of the calls.
  Ticket take();

 private:
  struct Shared {
    std::mutex mu;
    std::uint64_t next = 0;     // the number the next ticket gets
    std::uint64_t serving = 0;  // the ticket whose turn it is
    std::set<std::uint64_t> released_early;
    std::map<std::uint64_t, std::function<void()>> waiting;  // wakes, by ticket
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace hv
