// RdpState: the launched remote-desktop clients by launch id, each with the sending end of
// the close signal its watcher waits for.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "lib/one_shot.h"
#include "lib/runtime.h"

namespace hv {

// What wakes a launch's watcher first: its client ended, or the launch was closed.
enum class RdpWake { ClientEnded, Closed };
using RdpWakeSlot = OneShot<RdpWake>;

// The sending end of one launch's close signal. Sending it, or dropping it unsent, asks
// the watcher to end the client; once the watcher has woken for another reason it is a
// no-op.
class RdpCloseSender {
 public:
  explicit RdpCloseSender(std::shared_ptr<RdpWakeSlot> slot) : slot_(std::move(slot)) {}
  RdpCloseSender(RdpCloseSender&& o) noexcept : slot_(std::move(o.slot_)) {}
  RdpCloseSender& operator=(RdpCloseSender&& o) noexcept {
    if (this != &o) {
      send();
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  RdpCloseSender(const RdpCloseSender&) = delete;
  RdpCloseSender& operator=(const RdpCloseSender&) = delete;
  ~RdpCloseSender() { send(); }

  void send() {
    if (auto s = std::exchange(slot_, nullptr)) s->set(RdpWake::Closed);
  }

 private:
  std::shared_ptr<RdpWakeSlot> slot_;
};

struct RdpState {
  // Only rdp_launch inserts (once its client runs) and only rdp_close removes; an entry
  // stays after its client ended by itself, until rdp_close.
  Locked<std::unordered_map<std::string, RdpCloseSender>> running;
};

}  // namespace hv
