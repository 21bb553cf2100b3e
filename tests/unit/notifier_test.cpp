#include "platform/core/notifier.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace velcor::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(Notifier, ReportsChangesAndReleaseNeverWaitsForTheReader) {
  test::TempFolder dir;
  auto watcher = Watcher::create();
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  ASSERT_TRUE((*watcher)->watch(dir.path()).has_value());
  ChangeReader reader = (*watcher)->reader();

  EXPECT_EQ(reader.receive_for(milliseconds(20)).status, ReceiveStatus::timeout);
  dir.write("a.pdf", "x");
  Received got = reader.receive_for(std::chrono::seconds(5));
  ASSERT_EQ(got.status, ReceiveStatus::messages);
  auto* first = std::get_if<ChangeEvent>(&got.messages.at(0));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->kind, ChangeKind::create);
  EXPECT_EQ(first->paths, std::vector<std::string>{dir / "a.pdf"});

  // The reader is blocked in a long wait while the watcher is released.
  auto waiting = std::async(std::launch::async, [&reader] {
    Received r = reader.receive_for(std::chrono::seconds(30));
    return std::make_pair(r.status, Clock::now());
  });
  std::this_thread::sleep_for(milliseconds(50));
  const auto released_at = Clock::now();
  watcher->reset();
  // Waiting for the reader would take its whole 30 s wait; the bounds leave a
  // loaded machine ample room below that.
  EXPECT_LT(Clock::now() - released_at, std::chrono::seconds(10));  // no join
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  auto [status, woke_at] = waiting.get();
  EXPECT_EQ(status, ReceiveStatus::closed);
  EXPECT_LT(woke_at - released_at, std::chrono::seconds(15));
  // Closed stays closed, and the reader still owns working descriptors.
  EXPECT_EQ(reader.receive_for(milliseconds(10)).status, ReceiveStatus::closed);
}

TEST(Notifier, WatchOfAMissingPathFailsWithTheSystemText) {
  auto watcher = Watcher::create();
  ASSERT_TRUE(watcher.has_value());
  EXPECT_EQ((*watcher)->watch("/nonexistent/velcor").error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velcor::platform
