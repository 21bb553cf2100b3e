#pragma once
// The asynchronous runtime: a task pool for command tasks, a blocking pool for
// file work and dialogs, and timers. Both pools start on first use.

#include <asio.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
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
//
// Deliberately not a coroutine itself: g++ 12 mishandles closures passed by value
// into coroutine parameters (double free of their captures).
template <class Job, class R = std::invoke_result_t<Job&>>
asio::awaitable<std::expected<R, std::string>> run_blocking(Job job,
                                                            std::string failure_text = kBackgroundTaskFailed) {
  using Result = std::expected<R, std::string>;
  auto initiate = [](auto handler, Job job, std::string failure_text) {
    asio::post(blocking_pool(), [handler = std::move(handler), job = std::move(job),
                                 failure_text = std::move(failure_text)]() mutable {
      auto failed = [&](std::string what) {
        return Result(std::unexpect, failure_text.empty() ? std::move(what) : failure_text);
      };
      std::optional<Result> result;
      try {
        result.emplace(job());
      } catch (const std::exception& e) {
        result.emplace(failed(e.what()));
      } catch (...) {
        result.emplace(failed(kBackgroundTaskFailed));
      }
      auto resume_on = asio::get_associated_executor(handler);
      asio::post(resume_on, [handler = std::move(handler), result = std::move(*result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(initiate, asio::use_awaitable,
                                                                            std::move(job), std::move(failure_text));
}

// Waits for `d` on the current coroutine's executor.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace velcor
