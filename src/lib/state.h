// The type-keyed registry of state records, and the process-wide once-only slots.
// Each subsystem's record is registered once at start-up and lives until the process ends;
// a command body asks for the record it needs by type.
#pragma once

#include <cassert>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace hv {

class StateRegistry {
 public:
  // Registers a record by value (held in a shared slot) or as a shared reference.
  template <class T>
  void manage(std::shared_ptr<T> record, std::string name) {
    auto [it, inserted] = records_.emplace(std::type_index(typeid(T)), std::move(record));
    assert(inserted && "each record type is registered once");
    (void)it;
    if (inserted) order_.push_back(std::move(name));
  }

  template <class T>
  T& get() const {
    auto it = records_.find(std::type_index(typeid(T)));
    assert(it != records_.end() && "state record not registered");
    return *static_cast<T*>(it->second.get());
  }
  template <class T>
  std::shared_ptr<T> shared() const {
    auto it = records_.find(std::type_index(typeid(T)));
    if (it == records_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The names of the records in registration order.
  const std::vector<std::string>& order() const { return order_; }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> records_;
  std::vector<std::string> order_;
};

// A thread-safe cell filled at most once: the first store wins, a later store leaves the
// slot unchanged and releases what it was offered.
template <class T>
class OnceSlot {
 public:
  bool set(std::shared_ptr<T> v) {
    std::lock_guard lk(mu_);
    if (value_) return false;
    value_ = std::move(v);
    return true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  // For tests that build several applications in one process.
  void reset_for_tests() {
    std::lock_guard lk(mu_);
    value_.reset();
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace hv
