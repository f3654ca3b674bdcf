// A line of tickets: work that must be applied in the order it arrived takes a ticket when
// it arrives (synchronously, before any hop to another thread) and waits for its turn before
// it runs. A turn comes once every earlier ticket is done, so the work runs one at a time,
// in the order the tickets were taken, whatever order the runtime's workers start it in.
//
// Work that must keep its place among the line's work without holding the line while it
// waits on something slow (a sync download before it replaces the vault) takes a place
// instead: a place has no turn, so the tickets after it go on at once, and the work asks
// later whether they have (see Place).
//
// The dispatcher keeps one line per stored file (App::line): every command that writes that
// file takes its ticket at dispatch, and a command that writes it after a wait elsewhere
// takes its place there.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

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

  // A position among the tickets, in arrival order, that holds nobody up. Work applied at
  // its place waits for `reached()` (every ticket taken before the place is done) and is
  // applied only while `overtaken()` is false (no ticket taken after it has had its turn),
  // checked under the same lock as the work of those tickets: then it lands after all the
  // work that arrived before it and before all the work that arrived after it. A default
  // place belongs to no line: reached at once, never overtaken.
  class Place {
   public:
    Place() = default;
    // Resumes (on the awaiting coroutine's executor) once every earlier ticket is done.
    Task<> reached() const;
    // Whether a ticket taken after this place has had its turn (whether its work has done
    // anything or not). Other places and dropped tickets do not count.
    bool overtaken() const;

   private:
    friend class TicketLine;
    Place(std::shared_ptr<Shared> line, std::uint64_t n) : line_(std::move(line)), number_(n) {}
    std::shared_ptr<Shared> line_;
    std::uint64_t number_ = 0;
  };

  TicketLine() : shared_(std::make_shared<Shared>()) {}

  // The next ticket, in the order of the calls.
  Ticket take();
  // The next place, in the same order as the tickets.
  Place place();

 private:
  struct Shared {
    std::mutex mu;
    std::uint64_t next = 0;         // the number the next ticket or place gets
    std::uint64_t serving = 0;      // the ticket whose turn it is
    std::uint64_t turns_given = 0;  // one more than the last ticket whose turn came; 0 for none
    std::set<std::uint64_t> released_early;                  // places among them
    std::map<std::uint64_t, std::function<void()>> waiting;  // wakes, by ticket
    std::multimap<std::uint64_t, std::function<void()>> reaching;  // wakes, by place
  };
  // Under `mu`, after `serving` moved: passes over what was released early and collects
  // the wakes that are due.
  static void advance(Shared& line, std::vector<std::function<void()>>& wakes);
  std::shared_ptr<Shared> shared_;
};

}  // namespace hv
