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

TEST(Runtime, BlockingJobResultsAreFlattened) {
  // A job that answers expected<T, string> gives the same type back, not a nested one.
  auto ok = run([]() -> asio::awaitable<std::expected<int, std::string>> {
    auto job = []() -> std::expected<int, std::string> { return 7; };
    co_return co_await run_blocking(std::move(job));
  }());
  EXPECT_EQ(ok.value(), 7);
  auto refused = run([]() -> asio::awaitable<std::expected<int, std::string>> {
    auto job = []() -> std::expected<int, std::string> { return std::unexpected("Permission denied (os error 13)"); };
    co_return co_await run_blocking(std::move(job));
  }());
  EXPECT_EQ(refused.error(), "Permission denied (os error 13)");
  auto done = run([]() -> asio::awaitable<std::expected<void, std::string>> {
    auto job = [] {};
    co_return co_await run_blocking(std::move(job));
  }());
  EXPECT_TRUE(done.has_value());
  static_assert(std::is_same_v<decltype(run_blocking([]() -> std::expected<void, std::string> { return {}; })),
                               asio::awaitable<std::expected<void, std::string>>>);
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
