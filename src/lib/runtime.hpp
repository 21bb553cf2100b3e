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

namespace detail {
// A job's result as the awaiting body sees it: expected<T, string> stays as it
// is, void becomes expected<void, string>, anything else R becomes expected<R, string>.
template <class R>
struct BlockingResult {
  using type = std::expected<R, std::string>;
  template <class Job>
  static type run(Job& job) { return type(std::in_place, job()); }
};
template <class T>
struct BlockingResult<std::expected<T, std::string>> {
  using type = std::expected<T, std::string>;
  template <class Job>
  static type run(Job& job) { return job(); }
};
template <>
struct BlockingResult<void> {
  using type = std::expected<void, std::string>;
  template <class Job>
  static type run(Job& job) {
    job();
    return {};
  }
};
}  // namespace detail

// Runs `job` on the blocking pool and resumes the caller on its own executor.
// The result is flattened (see detail::BlockingResult): a job that returns
// expected<T, string> answers its own value or error. A job that throws fails
// with `failure_text`, or with the exception's own text when `failure_text` is empty.
//
// Deliberately not a coroutine itself: g++ 12 mishandles closures passed by value
// into coroutine parameters (double free of their captures).
template <class Job, class Result = typename detail::BlockingResult<std::invoke_result_t<Job&>>::type>
[[nodiscard]] asio::awaitable<Result> run_blocking(Job job, std::string failure_text = kBackgroundTaskFailed) {
  using Run = detail::BlockingResult<std::invoke_result_t<Job&>>;
  auto initiate = [](auto handler, Job job, std::string failure_text) {
    asio::post(blocking_pool(), [handler = std::move(handler), job = std::move(job),
                                 failure_text = std::move(failure_text)]() mutable {
      auto failed = [&](std::string what) {
        return Result(std::unexpect, failure_text.empty() ? std::move(what) : failure_text);
      };
      std::optional<Result> result;
      try {
        result.emplace(Run::run(job));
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
