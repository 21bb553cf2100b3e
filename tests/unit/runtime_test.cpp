#include "lib/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace velcor {
namespace {

template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(task_pool(), std::move(task), asio::use_future).get();
}

TEST(Runtime, BlockingJobRunsOffTheTaskPoolAndResumes) {
  auto caller = std::this_thread::get_id();
  auto result = run([]() -> asio::awaitable<std::expected<std::thread::id, std::string>> {
    co_return co_await run_blocking([] { return std::this_thread::get_id(); });
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_NE(*result, caller);
}

TEST(Runtime, FailedBlockingJob) {
  auto failing = [] { return run_blocking([]() -> int { throw std::runtime_error("boom"); }); };
  auto plain = run([&]() -> asio::awaitable<std::expected<int, std::string>> { co_return co_await failing(); }());
  EXPECT_EQ(plain.error(), "background task failed");
  auto own = run([]() -> asio::awaitable<std::expected<int, std::string>> {
    co_return co_await run_blocking([]() -> int { throw std::runtime_error("dialog crashed"); }, "");
  }());
  EXPECT_EQ(own.error(), "dialog crashed");
}

TEST(Runtime, TimerWaits) {
  auto start = std::chrono::steady_clock::now();
  run([]() -> asio::awaitable<int> {
    co_await sleep_for(std::chrono::milliseconds(30));
    co_return 0;
  }());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace velcor
