#include "lib/runtime.hpp"

#include "platform/core/paths.hpp"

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

// ---- read workers ----------------------------------------------------------------

struct ReadWorkers::Idle {
  std::condition_variable wake;
  std::optional<Item> job;
};

ReadWorkers::ReadWorkers(ReadWorkerLimits limits) : limits_(limits) {
  limits_.total = std::max<std::size_t>(1, limits_.total);
  limits_.per_lane = std::max<std::size_t>(1, limits_.per_lane);
}

ReadWorkers::~ReadWorkers() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  for (Idle* idle : idle_) idle->wake.notify_one();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

bool ReadWorkers::may_start(const std::string& lane) const {
  if (running_ >= limits_.total) return false;
  auto it = running_by_lane_.find(lane);
  return it == running_by_lane_.end() || it->second < limits_.per_lane;
}

void ReadWorkers::start_locked(Item& item) {
  ++running_;
  ++running_by_lane_[item.lane];
}

void ReadWorkers::post(std::string lane, std::move_only_function<void()> job) {
  std::lock_guard lock(mutex_);
  Item item{std::move(lane), std::move(job)};
  if (!may_start(item.lane)) {
    waiting_.push_back(std::move(item));
    return;
  }
  start_locked(item);
  if (!idle_.empty()) {
    // The most recently idle thread: the others may time out and end.
    Idle* idle = idle_.back();
    idle_.pop_back();
    idle->job = std::move(item);
    idle->wake.notify_one();
    return;
  }
  // No idle thread: a new one, whatever the others are stuck in.
  spawn_locked(std::move(item));
}

void ReadWorkers::spawn_locked(Item item) {
  ++threads_;
  try {
    std::thread([this, item = std::move(item)]() mutable { work(std::move(item)); }).detach();
  } catch (...) {
    --threads_;
    if (--running_by_lane_[item.lane] == 0) running_by_lane_.erase(item.lane);
    --running_;
    if (threads_ == 0) throw;
    // No new thread to be had: the job waits for one of the running ones.
    waiting_.push_front(std::move(item));
  }
}

void ReadWorkers::work(Item item) {
  for (;;) {
    item.job();
    item.job = nullptr;  // its captures go before the lock is taken
    std::unique_lock lock(mutex_);
    --running_;
    if (auto it = running_by_lane_.find(item.lane); it != running_by_lane_.end() && --it->second == 0) {
      running_by_lane_.erase(it);
    }
    // One lane slot and one total slot came free: the first waiting job that fits.
    auto next = std::find_if(waiting_.begin(), waiting_.end(), [&](const Item& w) { return may_start(w.lane); });
    if (next != waiting_.end()) {
      item = std::move(*next);
      waiting_.erase(next);
      start_locked(item);
      continue;
    }
    Idle idle;
    idle_.push_back(&idle);
    idle.wake.wait_for(lock, limits_.idle_timeout, [&] { return idle.job.has_value() || stopping_; });
    if (!idle.job) {
      std::erase(idle_, &idle);
      if (--threads_ == 0) ended_.notify_all();
      return;
    }
    item = std::move(*idle.job);
  }
}

ReadWorkerCounts ReadWorkers::counts() const {
  std::lock_guard lock(mutex_);
  return {threads_, running_, waiting_.size()};
}

ReadWorkers& read_workers() {
  static auto* workers = new ReadWorkers();
  return *workers;
}

std::string read_lane_of(std::string_view path) {
  auto parent = platform::path_parent(path);
  return parent ? *parent : std::string(path);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velcor
