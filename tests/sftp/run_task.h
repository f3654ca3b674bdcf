// Runs a coroutine on the global runtime from a test's thread and waits for its result.
#pragma once

#include <boost/asio/use_future.hpp>

#include "lib/runtime.h"

namespace hv::test {

template <class T>
T run_task(Task<T> task) {
  return asio::co_spawn(Runtime::global().executor(), std::move(task), asio::use_future).get();
}

}  // namespace hv::test
