#pragma once
// Runs a coroutine on the task pool and waits for its value (or its exception).

#include "lib/runtime.hpp"

#include <exception>
#include <future>
#include <utility>

namespace velcor::test {

template <class T>
T run_sync(asio::awaitable<T> task) {
  std::promise<T> done;
  asio::co_spawn(task_pool(), std::move(task), [&done](std::exception_ptr e, T value) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(value));
    }
  });
  return done.get_future().get();
}

}  // namespace velcor::test
