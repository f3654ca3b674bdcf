// Runs a coroutine on the global runtime from a test's (or benchmark's) thread: `start_task`
// hands back a future of its result, `run_task` waits for it. Exceptions reach the caller.
// (A promise rather than asio::use_future: results need not be default-constructible.)
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lib/runtime.h"

namespace hv::test {

namespace detail {
template <class T>
Task<void> fulfil(std::shared_ptr<std::promise<T>> p, Task<T> t) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      p->set_value();
    } else {
      p->set_value(co_await std::move(t));
    }
  } catch (...) {
    p->set_exception(std::current_exception());
  }
}
}  // namespace detail

template <class T>
std::future<T> start_task(Task<T> task) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(Runtime::global().executor(), detail::fulfil<T>(p, std::move(task)), asio::detached);
  return f;
}

template <class T>
T run_task(Task<T> task) {
  return start_task(std::move(task)).get();
}

}  // namespace hv::test
