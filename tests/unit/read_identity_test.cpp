// The two verdicts on what a read saw: of a local file, and of a remote one
// whose attributes the server may leave out.

#include "platform/core/read_identity.hpp"
#include "platform/core/settle.hpp"
#include "unit/rename_verdict_cases.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace velcor {
namespace {

constexpr std::uint32_t kRegularFileMode = 0100644;

TEST(ReadIdentity, AnUnsettledIdentityMatchesNothing) {
  platform::FileIdentity a{1, 2, 3, 4, 5, true};
  EXPECT_TRUE(platform::same_file_state(a, a));
  for (auto change : std::vector<std::function<void(platform::FileIdentity&)>>{
           [](auto& i) { i.device++; }, [](auto& i) { i.inode++; }, [](auto& i) { i.size++; },
           [](auto& i) { i.mtime_ns++; }, [](auto& i) { i.ctime_ns++; }, [](auto& i) { i.settled = false; }}) {
    platform::FileIdentity b = a;
    change(b);
    EXPECT_FALSE(platform::same_file_state(a, b));
    EXPECT_FALSE(platform::same_file_state(b, a));
  }
}

TEST(RemoteIdentity, AFieldLeftOutNeverMatchesNorTellsAChange) {
  const platform::RemoteIdentity full{1, 7, kRegularFileMode, 1000, 100, true, std::nullopt};
  EXPECT_TRUE(platform::same_remote_state(full, full));
  EXPECT_FALSE(platform::remote_state_differs(full, full));
  using Change = std::function<void(platform::RemoteIdentity&)>;
  const struct {
    const char* what;
    Change change;
    bool differs;  // for certain; else it cannot be told
  } cases[] = {
      {"size left out", [](auto& i) { i.size.reset(); }, false},
      {"modification time left out", [](auto& i) { i.mtime.reset(); }, false},
      {"permissions left out", [](auto& i) { i.permissions.reset(); }, false},
      {"uid left out", [](auto& i) { i.uid.reset(); }, false},
      {"gid left out", [](auto& i) { i.gid.reset(); }, false},
      {"another size", [](auto& i) { i.size = 2; }, true},
      {"another modification time", [](auto& i) { i.mtime = 8; }, true},
      {"another mode", [](auto& i) { i.permissions = 0100600; }, true},
      {"another uid", [](auto& i) { i.uid = 0; }, true},
      {"another gid", [](auto& i) { i.gid = 0; }, true},
      {"unsettled", [](auto& i) { i.settled = false; }, true},
      {"time left out, another size", [](auto& i) {
         i.mtime.reset();
         i.size = 2;
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::RemoteIdentity other = full;
    c.change(other);
    EXPECT_FALSE(platform::same_remote_state(full, other));
    EXPECT_FALSE(platform::same_remote_state(other, full));
    // Two left out alike are no more alike.
    if (!c.differs) EXPECT_FALSE(platform::same_remote_state(other, other));
    EXPECT_EQ(platform::remote_state_differs(full, other), c.differs);
    EXPECT_EQ(platform::remote_state_differs(other, full), c.differs);
  }
  // The bytes' digest is no attribute.
  platform::RemoteIdentity digested = full;
  digested.content_sha256.emplace();
  EXPECT_TRUE(platform::same_remote_state(full, digested));
}

TEST(RenameVerdict, OneTableForBothRoads) {
  for (const bool remote : {false, true}) {
    for (const auto& c : test::rename_verdict_cases()) {
      if (!test::road_can_make(c, remote)) continue;
      SCOPED_TRACE(std::string(remote ? "remote: " : "local: ") + c.what);
      EXPECT_EQ(platform::rename_verdict(test::facts_of(c, remote)), c.verdict);
    }
  }
}

TEST(RenameVerdict, WhatIsNotKnownNeverRenames) {
  using platform::RenameVerdict;
  const struct {
    const char* what;
    platform::RenameFacts facts;
    RenameVerdict verdict;
  } cases[] = {
      // The bytes were to be compared, but could not be (no digest kept).
      {"content needed, not compared", {false, false, std::nullopt, true, true, false}, RenameVerdict::changed},
      // Another size tells before anything else, the rest notwithstanding.
      {"another size, otherwise vouched for", {true, true, true, true, true, false}, RenameVerdict::changed},
      // No lease can tell: whole bytes are renamed, as over SFTP.
      {"a writer that cannot be told, whole bytes", {false, true, std::nullopt, false, true, std::nullopt},
       RenameVerdict::rename},
      {"a writer that cannot be told, bytes not whole", {false, true, std::nullopt, false, false, std::nullopt},
       RenameVerdict::may_still_be_written},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::rename_verdict(c.facts), c.verdict);
  }
  EXPECT_EQ(platform::rename_refusal(RenameVerdict::changed), platform::kChangedSinceRead);
  EXPECT_EQ(platform::rename_refusal(RenameVerdict::may_still_be_written), platform::kMayStillBeWritten);
  EXPECT_TRUE(platform::rename_refusal(RenameVerdict::rename).empty());
}

}  // namespace
}  // namespace velcor
