#pragma once
// The asynchronous runtime: a task pool for command tasks, a blocking pool for
// short blocking jobs (renames, dialogs, the field cache), read workers for whole
// file reads, and timers. All start on first use.

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velcor {

asio::thread_pool& task_pool();
// Never given a read: a read the kernel holds keeps its thread, and a few of
// them would leave no thread for a rename or a dialog.
asio::thread_pool& blocking_pool();

// Threads for jobs that may hang in the kernel (reads of a stuck disk or share).
// A job starts at once on an idle thread or a new one, unless its lane (a folder)
// already runs `per_lane` jobs or `total` run in all: it then waits, in order,
// for one of those to end. Idle threads end after `idle_timeout`.
struct ReadWorkerLimits {
  std::size_t total = 256;
  std::size_t per_lane = 64;
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
};

struct ReadWorkerCounts {
  std::size_t threads = 0;  // alive, running or idle
  std::size_t running = 0;
  std::size_t waiting = 0;
};

class ReadWorkers {
 public:
  explicit ReadWorkers(ReadWorkerLimits limits = {});
  ReadWorkers(const ReadWorkers&) = delete;
  ReadWorkers& operator=(const ReadWorkers&) = delete;
  // Waits for the threads to end: only for workers whose jobs all end.
  ~ReadWorkers();

  void post(std::string lane, std::move_only_function<void()> job);
  ReadWorkerCounts counts() const;

 private:
  struct Item {
    std::string lane;
    std::move_only_function<void()> job;
  };
  struct Idle;  // an idle thread's hand-over slot

  bool may_start(const std::string& lane) const;
  void start_locked(Item& item);
  void spawn_locked(Item item);
  void work(Item item);

  ReadWorkerLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::deque<Item> waiting_;
  std::vector<Idle*> idle_;
  std::map<std::string, std::size_t, std::less<>> running_by_lane_;
  std::size_t running_ = 0;
  std::size_t threads_ = 0;
  bool stopping_ = false;
};

// The process's read workers (never destroyed: a hung read must not hold the exit).
ReadWorkers& read_workers();

// The lane of a read of `path`: its folder, so that one stuck folder holds only
// its own reads.
std::string read_lane_of(std::string_view path);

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

template <class Job, class Result, class Post>
auto start_blocking(Post post, Job job, std::string failure_text) {
  using Run = BlockingResult<std::invoke_result_t<Job&>>;
  auto initiate = [](auto handler, Post post, Job job, std::string failure_text) {
    post([handler = std::move(handler), job = std::move(job), failure_text = std::move(failure_text)]() mutable {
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
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      initiate, asio::use_awaitable, std::move(post), std::move(job), std::move(failure_text));
}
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
  auto post = [](auto work) { asio::post(blocking_pool(), std::move(work)); };
  return detail::start_blocking<Job, Result>(post, std::move(job), std::move(failure_text));
}

// The same on the read workers, in `lane` (read_lane_of the path): for a job that
// may hang on its disk. It never takes a blocking-pool thread.
template <class Job, class Result = typename detail::BlockingResult<std::invoke_result_t<Job&>>::type>
[[nodiscard]] asio::awaitable<Result> run_blocking_read(std::string lane, Job job,
                                                        std::string failure_text = kBackgroundTaskFailed) {
  auto post = [lane = std::move(lane)](auto work) mutable { read_workers().post(std::move(lane), std::move(work)); };
  return detail::start_blocking<Job, Result>(std::move(post), std::move(job), std::move(failure_text));
}

// Waits for `d` on the current coroutine's executor.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace velcor
