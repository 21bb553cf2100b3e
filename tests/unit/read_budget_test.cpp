// The byte budget of held answers: leases granted in the order asked for, one
// larger than the budget alone, and a lease carried by an answer's bytes.
#include "lib/bridge.hpp"
#include "lib/read_budget.hpp"
#include "lib/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace velcor {
namespace {

std::future<ReadLease> ask(ReadBudget& budget, std::uint64_t bytes) {
  return asio::co_spawn(task_pool(), budget.lease(bytes), asio::use_future);
}

// Waits until `waiting` leases wait; bounded only so that a fault fails instead of hanging.
void until_waiting(const ReadBudget& budget, std::size_t waiting) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (budget.counts().waiting != waiting) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << budget.counts().waiting << " waiting";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ReadLease granted(std::future<ReadLease>& lease) {
  EXPECT_EQ(lease.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return lease.get();
}

bool is_granted(const std::future<ReadLease>& lease) {
  return lease.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(ReadBudget, LeasesAreGrantedInTurnAndOneLargerThanTheBudgetGoesAlone) {
  ReadBudget budget(100);
  auto a = ask(budget, 60);
  ReadLease held_a = granted(a);
  auto b = ask(budget, 50);
  until_waiting(budget, 1);
  // It would fit, but it waits its turn behind b.
  auto c = ask(budget, 10);
  until_waiting(budget, 2);
  EXPECT_FALSE(is_granted(b));
  EXPECT_FALSE(is_granted(c));
  EXPECT_EQ(budget.counts().held, 60u);

  held_a = ReadLease();
  ReadLease held_b = granted(b), held_c = granted(c);
  EXPECT_EQ(budget.counts().held, 60u);

  auto d = ask(budget, 150);
  until_waiting(budget, 1);
  auto e = ask(budget, 1);
  until_waiting(budget, 2);
  held_b = ReadLease();
  EXPECT_EQ(budget.counts().waiting, 2u);  // 10 still held
  held_c = ReadLease();
  ReadLease held_d = granted(d);
  EXPECT_EQ(budget.counts().held, 150u);
  until_waiting(budget, 1);
  EXPECT_FALSE(is_granted(e));
  held_d = ReadLease();
  EXPECT_EQ(granted(e).bytes(), 1u);
  EXPECT_EQ(budget.counts().held, 0u);
}

TEST(ReadBudget, ALeaseNowNeverWaitsAndWhatIsGivenBackLetsTheNextIn) {
  ReadBudget budget(100);
  ReadLease now = budget.lease_now(90);
  ReadLease over = budget.lease_now(40);  // past the budget, at once
  EXPECT_EQ(budget.counts().held, 130u);
  auto next = ask(budget, 30);
  until_waiting(budget, 1);
  over = ReadLease();
  EXPECT_FALSE(is_granted(next));
  // A read that came out shorter than its size gives back the rest.
  now.shrink_to(70);
  EXPECT_EQ(budget.counts().held, 100u);
  ReadLease in = granted(next);
  // One lease may take over another's bytes; moved, it gives them back once.
  in.absorb(std::move(now));
  EXPECT_EQ(in.bytes(), 100u);
  ReadLease moved = std::move(in);
  in = ReadLease();
  EXPECT_EQ(budget.counts().held, 100u);
  moved.shrink_to(200);  // never grows
  EXPECT_EQ(moved.bytes(), 100u);
  moved = ReadLease();
  EXPECT_EQ(budget.counts().held, 0u);
}

TEST(ReadBudget, TheLeaseGoesWithTheAnswersBytesAndEndsWithThemOrWithAnyOtherAnswer) {
  ReadBudget budget(100);
  auto lease_of = [&](Responder& r) {
    auto lease = std::make_shared<ReadLease>(budget.lease_now(40));
    r.keep_with_bytes(lease);
  };
  std::shared_ptr<void> kept;
  {
    Responder r([](bool, std::string) {},
                Responder::KeptBytesSink([&](std::vector<std::uint8_t>, std::shared_ptr<void> keep) {
                  kept = std::move(keep);
                }));
    lease_of(r);
    r.resolve_bytes({1, 2, 3});
  }
  EXPECT_EQ(budget.counts().held, 40u);
  kept.reset();
  EXPECT_EQ(budget.counts().held, 0u);

  // A refusal, an answer of JSON and bytes turned into JSON text hold nothing.
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    Responder r([&](bool, std::string) { EXPECT_EQ(budget.counts().held, 0u); },
                how == 2 ? Responder::KeptBytesSink() : Responder::KeptBytesSink([](auto, auto) {}));
    lease_of(r);
    if (how == 0) r.reject("no");
    if (how == 1) r.resolve_json("{}");
    if (how == 2) r.resolve_bytes({1});
  }
  EXPECT_EQ(budget.counts().held, 0u);
}

}  // namespace
}  // namespace velcor
