#include "lib/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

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

// A gate jobs wait at, as a read waits for a stuck disk.
struct Gate {
  std::promise<void> open_it;
  std::shared_future<void> opened = open_it.get_future().share();
  std::once_flag once;
  void open() {
    std::call_once(once, [&] { open_it.set_value(); });
  }
};

// Opens its gates when it goes, also after a failed assertion: no thread stays hung.
struct Opener {
  std::vector<Gate*> gates;
  ~Opener() {
    for (Gate* g : gates) g->open();
  }
};

// A job that says it started, then waits at `gate`.
auto held_job(std::latch& started, Gate& gate) {
  return [&started, opened = gate.opened] {
    started.count_down();
    opened.wait();
  };
}

// A job that says it ran.
auto marker(std::promise<void>& ran) {
  return [&ran] { ran.set_value(); };
}

TEST(ReadWorkers, LaneAndTotalBoundsMakeJobsWaitInOrder) {
  Gate a, b;
  std::latch a_started(2), b_started(1);
  std::promise<void> free_ran, a3_ran, c_ran;
  {
    ReadWorkers workers({.total = 3, .per_lane = 2});
    Opener opener{{&a, &b}};
    workers.post("/a", held_job(a_started, a));
    workers.post("/a", held_job(a_started, a));
    a_started.wait();
    // Lane /a is full: its third waits, while /b still has room.
    workers.post("/a", marker(a3_ran));
    EXPECT_EQ(workers.counts().waiting, 1u);
    workers.post("/b", marker(free_ran));
    free_ran.get_future().wait();

    workers.post("/b", held_job(b_started, b));
    b_started.wait();
    // All three running jobs are hung: /c waits for the total, behind /a's third.
    workers.post("/c", marker(c_ran));
    auto counts = workers.counts();
    EXPECT_EQ(counts.running, 3u);
    EXPECT_EQ(counts.waiting, 2u);

    // /b's slot comes free: /a is still full, so /c is the first that fits.
    b.open();
    c_ran.get_future().wait();
    EXPECT_EQ(workers.counts().waiting, 1u);
    a.open();
    a3_ran.get_future().wait();
  }  // ends once every job ended
}

TEST(ReadWorkers, GrowPastHungJobsAndEndIdleThreads) {
  // More hung jobs than this machine has cores, and than the blocking pool has threads.
  const std::size_t hung = 2 * std::max(16u, 2 * std::thread::hardware_concurrency()) + 1;
  Gate gate;
  std::latch started(static_cast<std::ptrdiff_t>(hung));
  ReadWorkers workers({.total = 256, .per_lane = 256, .idle_timeout = std::chrono::milliseconds(20)});
  Opener opener{{&gate}};
  for (std::size_t i = 0; i < hung; ++i) workers.post("/stuck", held_job(started, gate));
  started.wait();  // each on a thread of its own
  EXPECT_EQ(workers.counts().threads, hung);
  std::promise<void> ran;
  workers.post("/stuck", marker(ran));
  ran.get_future().wait();
  gate.open();
  // Idle threads end by themselves.
  while (workers.counts().threads != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(workers.counts().running, 0u);
  // And come back when needed.
  std::promise<void> again;
  workers.post("/stuck", marker(again));
  again.get_future().wait();
}

asio::awaitable<std::expected<void, std::string>> held_read(std::latch* started, std::shared_future<void> opened) {
  auto job = [started, opened] {
    started->count_down();
    opened.wait();
  };
  co_return co_await run_blocking_read("/stuck", std::move(job));
}

TEST(Runtime, HungReadsLeaveBlockingJobsAndOtherFoldersTheirThreads) {
  // As many hung reads in one folder as the blocking pool has threads, and more.
  const std::size_t hung = std::max(16u, 2 * std::thread::hardware_concurrency()) + 4;
  Gate gate;
  std::latch started(static_cast<std::ptrdiff_t>(hung));
  Opener opener{{&gate}};
  std::vector<std::future<std::expected<void, std::string>>> held;
  for (std::size_t i = 0; i < hung; ++i) {
    held.push_back(asio::co_spawn(task_pool(), held_read(&started, gate.opened), asio::use_future));
  }
  started.wait();

  auto short_job = run([]() -> asio::awaitable<std::expected<int, std::string>> {
    auto rename = [] { return 1; };
    co_return co_await run_blocking(std::move(rename));
  }());
  EXPECT_EQ(short_job.value(), 1);
  for (const char* lane : {"/other", "/stuck"}) {
    auto read = run([lane]() -> asio::awaitable<std::expected<std::string, std::string>> {
      auto job = [lane] { return std::string(lane); };
      co_return co_await run_blocking_read(lane, std::move(job));
    }());
    EXPECT_EQ(read.value(), lane);
  }
  // A read that throws fails like any blocking job.
  auto failed = run([]() -> asio::awaitable<std::expected<int, std::string>> {
    auto job = []() -> int { throw std::runtime_error("disk gone"); };
    co_return co_await run_blocking_read("/other", std::move(job), "");
  }());
  EXPECT_EQ(failed.error(), "disk gone");

  gate.open();
  for (auto& h : held) EXPECT_TRUE(h.get().has_value());
}

TEST(Runtime, ReadLaneIsTheFolder) {
  EXPECT_EQ(read_lane_of("/mnt/share/in/a.pdf"), "/mnt/share/in");
  EXPECT_EQ(read_lane_of("/mnt/share/in/b.pdf"), read_lane_of("/mnt/share/in//b.pdf"));
  EXPECT_NE(read_lane_of("/mnt/share/in/a.pdf"), read_lane_of("/mnt/other/a.pdf"));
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
