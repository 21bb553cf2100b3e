/*
 * Implements leases and the first-come queue behind the read budget. A lease records its budget
 * and byte count and returns them through end, on destruction or reassignment, or in part through
 * shrink_to. lease either grants at once or queues a waiter whose grant posts the awaiting
 * coroutine back to its executor. give_back frees bytes, then grants queued waiters in turn while
 * they fit. One mutex guards the counters, and grants run after it is released.
 */
#include "lib/read_budget.hpp"

#include "platform/core/memory_bounds.hpp"

#include <asio.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace velcor {

ReadLease::ReadLease(ReadLease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

ReadLease& ReadLease::operator=(ReadLease&& other) noexcept {
  if (this != &other) {
    // What this lease held goes back first, so the moved bytes neither replace nor double-count
    // them.
    end();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ReadLease::~ReadLease() { end(); }

void ReadLease::end() {
  if (budget_ && bytes_ > 0) budget_->give_back(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

void ReadLease::shrink_to(std::uint64_t bytes) {
  if (!budget_ || bytes >= bytes_) return;
  const std::uint64_t back = bytes_ - bytes;
  bytes_ = bytes;
  budget_->give_back(back);
}

void ReadLease::absorb(ReadLease other) {
  // An empty lease simply becomes `other`.
  if (!budget_) {
    *this = std::move(other);
    return;
  }
  // `other` is emptied without giving back, so its bytes stay counted once, now under this lease.
  bytes_ += std::exchange(other.bytes_, 0);
  other.budget_ = nullptr;
}

asio::awaitable<ReadLease> ReadBudget::lease(std::uint64_t bytes) {
  auto initiate = [this, bytes](auto handler) {
    auto resume = [handler = std::move(handler)]() mutable {
      auto on = asio::get_associated_executor(handler);
      asio::post(on, std::move(handler));
    };
    std::unique_lock lock(mutex_);
    // An immediate grant needs an empty queue, so a small request cannot pass a larger one already
    // waiting.
    if (waiting_.empty() && fits_locked(bytes)) {
      held_ += bytes;
      lock.unlock();
      resume();
      return;
    }
    waiting_.push_back(Waiter{bytes, std::move(resume)});
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
  // The bytes are already in held_, added here or by give_back; the lease only records them.
  co_return ReadLease(this, bytes);
}

ReadLease ReadBudget::lease_now(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  held_ += bytes;
  return ReadLease(this, bytes);
}

ReadBudget::Counts ReadBudget::counts() const {
  std::lock_guard lock(mutex_);
  return Counts{budget_, held_, waiting_.size()};
}

void ReadBudget::give_back(std::uint64_t bytes) {
  std::vector<std::move_only_function<void()>> granted;
  {
    std::lock_guard lock(mutex_);
    // The min keeps held_ from wrapping below zero.
    held_ -= std::min(held_, bytes);
    // In turn: one that does not fit yet holds back those behind it.
    while (!waiting_.empty() && fits_locked(waiting_.front().bytes)) {
      held_ += waiting_.front().bytes;
      granted.push_back(std::move(waiting_.front().grant));
      waiting_.pop_front();
    }
  }
  // Grants only post work to executors, and they run outside the lock.
  for (auto& grant : granted) grant();
}

ReadBudget& read_budget() {
  // Never destroyed: a read may still end while the program exits.
  static auto* budget = new ReadBudget(platform::process_memory_bounds().read_budget);
  return *budget;
}

}  // namespace velcor
