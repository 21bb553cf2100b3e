#pragma once
// The byte budget of the answers of bytes held for the page. A whole read
// whose answer will be held (over kHeldAnswerBytes) takes a lease on its size
// before it reads a byte; the lease goes with the bytes into the held answer
// and ends once the page has fetched them all or they are dropped. So the
// native side holds at most the budget, however many reads are asked at once.
//
// Leases are granted in the order asked for. One larger than the whole budget
// waits until nothing else holds any of it, then goes alone.
//
// How a read uses it (its bridge adapter makes `answer_lease` and hands it to
// the responder, which passes it on with the answer's bytes):
//     *answer_lease = co_await read_budget().lease(size);   // before the read
//     ... read ...
//     answer_lease->shrink_to(bytes.size());                 // fewer came

#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace velcor {

// Answers of bytes up to this size go to the page at once and take no lease;
// larger ones are held for the page to fetch in slices.
inline constexpr std::uint64_t kHeldAnswerBytes = std::uint64_t{1} << 20;

class ReadBudget;

// Bytes of a budget, given back when the lease ends. Moved from, or made
// empty, it holds nothing.
class ReadLease {
 public:
  ReadLease() = default;
  ReadLease(ReadLease&& other) noexcept;
  ReadLease& operator=(ReadLease&& other) noexcept;
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;
  ~ReadLease();

  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
  // Gives back what is leased beyond `bytes` (a file that held fewer bytes than its size said).
  void shrink_to(std::uint64_t bytes);
  // Takes over the bytes of `other`, a lease of the same budget.
  void absorb(ReadLease other);

 private:
  friend class ReadBudget;
  ReadLease(ReadBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
  void end();

  ReadBudget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
};

// Where a read leaves its lease for its answer to carry; null: the lease ends with the read.
using AnswerLease = std::shared_ptr<ReadLease>;

class ReadBudget {
 public:
  explicit ReadBudget(std::uint64_t bytes) : budget_(bytes) {}
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  // Granted in turn, holding no thread while it waits.
  [[nodiscard]] asio::awaitable<ReadLease> lease(std::uint64_t bytes);
  // Counted at once, never waiting: for the page's own range reads, which a
  // page's work may wait on while whole reads wait for that work.
  [[nodiscard]] ReadLease lease_now(std::uint64_t bytes);

  struct Counts {
    std::uint64_t budget = 0;
    std::uint64_t held = 0;    // by the leases granted
    std::size_t waiting = 0;   // leases asked for and not granted yet
  };
  [[nodiscard]] Counts counts() const;

 private:
  friend class ReadLease;
  struct Waiter {
    std::uint64_t bytes;
    std::move_only_function<void()> grant;  // resumes the waiting read
  };
  bool fits_locked(std::uint64_t bytes) const { return held_ == 0 || held_ + bytes <= budget_; }
  void give_back(std::uint64_t bytes);

  const std::uint64_t budget_;
  mutable std::mutex mutex_;
  std::uint64_t held_ = 0;
  std::deque<Waiter> waiting_;
};

// The process's budget, from its memory bounds (platform/core/memory_bounds.hpp).
[[nodiscard]] ReadBudget& read_budget();

}  // namespace velcor
