// The keep-alive schedule on its own clock.

#include "ssh_manager/connection.hpp"
#include "ssh_manager/keepalive.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velcor::ssh {
namespace {

using Expiry = KeepAliveTimer::Expiry;
using std::chrono::seconds;

struct Step {
  int at_seconds;
  Expiry expiry;
};

// Fires the timer at each deadline from t0 until it gives up; what happened when.
std::vector<Step> silent_server(bool key_exchange_done) {
  auto t0 = KeepAliveTimer::Clock::time_point{} + seconds(1000);
  KeepAliveTimer timer(SSH_KEEPALIVE_INTERVAL, SSH_KEEPALIVE_MAX, t0);
  std::vector<Step> steps;
  for (int i = 0; i < 10; ++i) {
    auto now = timer.deadline();
    Expiry e = timer.expire(now, key_exchange_done);
    steps.push_back({static_cast<int>(std::chrono::duration_cast<seconds>(now - t0).count()), e});
    if (e == Expiry::give_up) break;
  }
  return steps;
}

bool operator==(const Step& a, const Step& b) { return a.at_seconds == b.at_seconds && a.expiry == b.expiry; }

TEST(KeepAlive, SilentServerGetsFourKeepAlivesThenTheConnectionEndsAt150Seconds) {
  EXPECT_EQ(SSH_KEEPALIVE_INTERVAL, seconds(30));
  EXPECT_EQ(SSH_KEEPALIVE_MAX, 3u);
  std::vector<Step> expected{{30, Expiry::send}, {60, Expiry::send}, {90, Expiry::send}, {120, Expiry::send},
                             {150, Expiry::give_up}};
  EXPECT_EQ(silent_server(true), expected);

  // Before the first key exchange nothing is sent, but the same count ends it at 150 s.
  std::vector<Step> before_kex{{30, Expiry::counted}, {60, Expiry::counted}, {90, Expiry::counted},
                               {120, Expiry::counted}, {150, Expiry::give_up}};
  EXPECT_EQ(silent_server(false), before_kex);
}

TEST(KeepAlive, AnyPacketStartsTheCountAndTheWaitOver) {
  auto t0 = KeepAliveTimer::Clock::time_point{} + seconds(1000);
  KeepAliveTimer timer(seconds(30), 3, t0);
  EXPECT_EQ(timer.deadline(), t0 + seconds(30));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(timer.expire(timer.deadline(), true), Expiry::send);
  EXPECT_EQ(timer.unanswered(), 4u);

  // A packet at 130 s (not necessarily the keep-alive answer) resets everything.
  timer.packet_received(t0 + seconds(130));
  EXPECT_EQ(timer.unanswered(), 0u);
  EXPECT_EQ(timer.deadline(), t0 + seconds(160));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(timer.expire(timer.deadline(), true), Expiry::send);
  EXPECT_EQ(timer.deadline(), t0 + seconds(280));
  EXPECT_EQ(timer.expire(timer.deadline(), true), Expiry::give_up);

  // A late timer restarts from when it ran, not from when it was due.
  KeepAliveTimer late(seconds(30), 3, t0);
  late.expire(t0 + seconds(45), true);
  EXPECT_EQ(late.deadline(), t0 + seconds(75));
}

}  // namespace
}  // namespace velcor::ssh
