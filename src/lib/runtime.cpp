#include "lib/runtime.hpp"

#include <algorithm>
#include <thread>

namespace velcor {

asio::thread_pool& task_pool() {
  // Never destroyed: a stuck job must not hold the process at exit.
  static auto* pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

asio::thread_pool& blocking_pool() {
  // Dialogs hold a thread while the user decides; keep room for file jobs beside them.
  static auto* pool = new asio::thread_pool(std::max(16u, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velcor
