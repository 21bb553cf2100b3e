#pragma once
// The asynchronous runtime: a task pool for command tasks, a blocking pool for
// file work and dialogs, and timers. Both pools start on first use.

#include <asio.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace velcor {

asio::thread_pool& task_pool();
asio::thread_pool& blocking_pool();

inline constexpr const char* kBackgroundTaskFailed = "background task failed";

// Runs `job` on the blocking pool and resumes the caller on its own executor.
// A job that throws fails with `failure_text`, or with the exception's own text
// when `failure_text` is empty.
template <class Job, class R = std::invoke_result_t<Job&>>
asio::awaitable<std::expected<R, std::string>> run_blocking(Job job,
                                                            std::string failure_text = kBackgroundTaskFailed) {
  auto body = [job = std::move(job)]() mutable -> asio::awaitable<R> { co_return job(); };
  try {
    co_return co_await asio::co_spawn(blocking_pool().get_executor(), std::move(body), asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return std::unexpected(failure_text.empty() ? std::string(e.what()) : failure_text);
  } catch (...) {
    co_return std::unexpected(failure_text.empty() ? std::string(kBackgroundTaskFailed) : failure_text);
  }
}

// Waits for `d` on the current coroutine's executor.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace velcor
