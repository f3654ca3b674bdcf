#include "ssh/connection_end.h"

#include <exception>

namespace hv {

void ConnectionEndHooks::add(Observer observer) {
  std::lock_guard lk(mu_);
  observers_.push_back(std::move(observer));
}

Task<> ConnectionEndHooks::announce(const std::string& connection_id) const {
  std::vector<Observer> observers;
  {
    std::lock_guard lk(mu_);
    observers = observers_;
  }
  for (const auto& observer : observers) {
    try {
      Task<> step = observer(connection_id);
      co_await std::move(step);
    } catch (const std::exception&) {
      // One observer's failure must not keep the others, or the web UI, from the news.
    }
  }
}

}  // namespace hv
