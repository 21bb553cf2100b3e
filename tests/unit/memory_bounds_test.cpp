#include "lib/json.hpp"
#include "platform/core/files.hpp"
#include "platform/core/memory_bounds.hpp"
#include "support/driver.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace velcor {
namespace {

using platform::MemoryBounds;
using platform::MemoryFigures;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

struct BoundsCase {
  const char* label;
  MemoryFigures figures;
  MemoryBounds expected;
};

TEST(MemoryBounds, FollowTheMachineAndItsGroup) {
  // usable, web limit (MB), strict, page, drawings, operations, image pixels, largest file, over SFTP
  const MemoryBounds large{16 * kGiB, 4096, 0.85, 2560 * kMiB, 2, 1'000'000, 150'000'000, 2176 * kMiB / 3,
                           static_cast<std::uint64_t>(2176.0 * kMiB / 4.5)};
  const BoundsCase cases[] = {
      // A large machine keeps the bounds measured on one; the page aims at 2.5 GB whatever there is.
      {"no limit", {16 * kGiB, std::nullopt}, large},
      {"v1 limit of 2 GB",
       {16 * kGiB, 2 * kGiB},
       {2 * kGiB, 1536, 0.85, 1536 * kMiB, 1, 750'000, 112'500'000, 384 * kMiB, 192 * kMiB}},
      {"v1 limit of 3 GB, machine unknown",
       {0, 3 * kGiB},
       {3 * kGiB, 2304, 0.85, 2304 * kMiB, 2, 1'000'000, 150'000'000, 640 * kMiB, 320 * kMiB}},
      {"limit above the machine",
       {1 * kGiB, 8 * kGiB},
       {1 * kGiB, 640, 0.85, 640 * kMiB, 1, 312'000, 46'800'000, 256 * kMiB / 3, 256 * kMiB * 2 / 9}},
      {"tiny machine", {384 * kMiB, std::nullopt}, {384 * kMiB, 256, 0.85, 256 * kMiB, 1, 250'000, 40'000'000, 16 * kMiB, 16 * kMiB}},
      {"nothing known", {0, std::nullopt}, {64 * kGiB, 4096, 0.85, 2560 * kMiB, 2, 1'000'000, 150'000'000,
                                            large.largest_file, large.largest_remote_file}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const MemoryBounds b = platform::memory_bounds_for(c.figures);
    const MemoryBounds& e = c.expected;
    EXPECT_EQ(b.usable_bytes, e.usable_bytes);
    EXPECT_EQ(b.web_limit_mb, e.web_limit_mb);
    EXPECT_DOUBLE_EQ(b.strict_threshold, e.strict_threshold);
    EXPECT_EQ(b.page_bytes, e.page_bytes);
    EXPECT_EQ(b.drawings_at_once, e.drawings_at_once);
    EXPECT_EQ(b.drawing_operations, e.drawing_operations);
    EXPECT_EQ(b.image_pixels, e.image_pixels);
    EXPECT_EQ(b.largest_file, e.largest_file);
    EXPECT_EQ(b.largest_remote_file, e.largest_remote_file);
    // A file of the largest size, held three times over, fits the page beside an idle page.
    EXPECT_LE(b.largest_file, b.page_bytes);
    EXPECT_LE(b.largest_remote_file, b.largest_file);
  }
  // The strict pressure stays above what a 1 GB file used to take the page to, on a large machine.
  EXPECT_GT(large.web_limit_mb * large.strict_threshold, 3300);
}

TEST(MemoryBounds, TheReadBudgetFollowsWhatIsBeyondTheIdlePage) {
  const struct {
    MemoryFigures figures;
    std::uint64_t budget;
  } cases[] = {
      {{16 * kGiB, std::nullopt}, 512 * kMiB},
      {{0, std::nullopt}, 512 * kMiB},
      {{16 * kGiB, 3 * kGiB}, 320 * kMiB},
      {{16 * kGiB, 2 * kGiB}, 192 * kMiB},
      {{1 * kGiB, std::nullopt}, 128 * kMiB},
      {{384 * kMiB, std::nullopt}, 128 * kMiB},
  };
  for (const auto& c : cases) {
    const MemoryBounds b = platform::memory_bounds_for(c.figures);
    SCOPED_TRACE(b.usable_bytes / kMiB);
    EXPECT_EQ(b.read_budget, c.budget);
    EXPECT_EQ(b.ranged_open, 64 * kMiB);
    // The largest file three times over, the idle processes and the budget fit in what there is.
    if (b.largest_file > 16 * kMiB) EXPECT_LE(3 * b.largest_file + 512 * kMiB + b.read_budget, b.usable_bytes);
  }
}

TEST(MemoryBounds, GroupLimitTexts) {
  EXPECT_EQ(platform::group_limit_value("2147483648\n"), 2 * kGiB);
  EXPECT_EQ(platform::group_limit_value("1073741824"), kGiB);
  // v2 without a limit, v1 without one (its page-rounded largest value), nothing, junk.
  for (std::string_view none : {"max\n", "max", "9223372036854771712\n", "", "\n", "12abc\n", "-1\n", "0\n"}) {
    EXPECT_EQ(platform::group_limit_value(none), std::nullopt) << none;
  }
  EXPECT_EQ(platform::meminfo_total("MemTotal:       24682072 kB\nMemFree:        21110748 kB\n"), 24682072ull * 1024);
  EXPECT_EQ(platform::meminfo_total("MemFree:        21110748 kB\nMemTotal: 2048 kB"), 2048u * 1024);
  EXPECT_EQ(platform::meminfo_total("MemFree:        21110748 kB\n"), std::nullopt);
  EXPECT_EQ(platform::meminfo_total("MemTotal: lots\n"), std::nullopt);
}

TEST(MemoryBounds, OwnGroupsFromProcFiles) {
  const std::string v1_cgroup = "9:name=systemd:/\n4:memory:/jobs/42\n1:cpu,cpuacct:/\n0::/\n";
  const std::string v1_mounts =
      "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  auto groups = platform::own_memory_groups(v1_cgroup, v1_mounts);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].folder, "/sys/fs/cgroup/memory/jobs/42");
  EXPECT_EQ(groups[0].mount, "/sys/fs/cgroup/memory");
  EXPECT_FALSE(groups[0].v2);
  // The hybrid layout's v2 tree, at its root.
  EXPECT_EQ(groups[1].folder, "/sys/fs/cgroup/unified");
  EXPECT_TRUE(groups[1].v2);

  // v2 only; a container whose mount shows the tree from its own group down;
  // and a mount whose root lies beside the group (not reachable through it).
  const std::string v2_cgroup = "0::/user.slice/app:1.scope\n";
  const std::string v2_mounts =
      "30 24 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n"
      "50 24 0:26 /user.slice /mnt/my\\040groups rw - cgroup2 cgroup2 rw\n"
      "51 24 0:26 /system.slice /mnt/other rw - cgroup2 cgroup2 rw\n";
  groups = platform::own_memory_groups(v2_cgroup, v2_mounts);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].folder, "/sys/fs/cgroup/user.slice/app:1.scope");
  EXPECT_EQ(groups[1].folder, "/mnt/my groups/app:1.scope");
  EXPECT_EQ(groups[1].mount, "/mnt/my groups");

  EXPECT_TRUE(platform::own_memory_groups("", v1_mounts).empty());
}

TEST(MemoryBounds, GroupLimitIsTheSmallestUpToTheMount) {
  test::TempFolder dir;
  const std::string mount = dir / "memory";
  std::filesystem::create_directories(mount + "/jobs/42");
  const auto put = [](const std::string& file, const char* text) { std::ofstream(file) << text; };
  put(mount + "/memory.limit_in_bytes", "9223372036854771712\n");
  put(mount + "/jobs/memory.limit_in_bytes", "2147483648\n");
  put(mount + "/jobs/42/memory.limit_in_bytes", "9223372036854771712\n");
  EXPECT_EQ(platform::group_limit({mount + "/jobs/42", mount, false}), 2 * kGiB);
  put(mount + "/jobs/42/memory.limit_in_bytes", "1073741824\n");
  EXPECT_EQ(platform::group_limit({mount + "/jobs/42", mount, false}), kGiB);
  // v2 reads memory.max; a folder without the file (the root, a group without the controller) sets nothing.
  std::filesystem::create_directories(dir / "v2/a");
  put(dir / "v2/a/memory.max", "max\n");
  EXPECT_EQ(platform::group_limit({dir / "v2/a", dir / "v2", true}), std::nullopt);
  put(dir / "v2/a/memory.max", "536870912\n");
  EXPECT_EQ(platform::group_limit({dir / "v2/a", dir / "v2", true}), 512 * kMiB);
}

TEST(MemoryBounds, ThisMachine) {
  const MemoryFigures figures = platform::read_memory_figures();
  EXPECT_EQ(figures.machine_bytes,
            static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  const MemoryBounds& b = platform::process_memory_bounds();
  EXPECT_LE(b.usable_bytes, figures.machine_bytes);
  if (figures.group_limit) {
    EXPECT_LE(b.usable_bytes, *figures.group_limit);
  }
  EXPECT_GE(b.web_limit_mb, 256u);
  EXPECT_LE(b.web_limit_mb, 4096u);
  EXPECT_GE(b.largest_file, 16 * kMiB);
  // A gigabyte never crosses into the page, whatever the machine.
  EXPECT_LT(b.largest_file, kGiB);
}

// A child moved into a group of its own, capped at 1 GB, finds that cap.
TEST(MemoryBounds, UnderACappedGroup) {
  const std::string root = "/sys/fs/cgroup/memory";
  if (::geteuid() != 0 || ::access((root + "/cgroup.procs").c_str(), W_OK) != 0) {
    GTEST_SKIP() << "needs root and a v1 memory hierarchy at " << root;
  }
  const std::string group = root + "/velcor-bounds-test-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(group.c_str(), 0755), 0);
  struct Removed {
    std::string folder;
    ~Removed() { ::rmdir(folder.c_str()); }
  } removed{group};
  { std::ofstream(group + "/memory.limit_in_bytes") << kGiB; }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    { std::ofstream(group + "/cgroup.procs") << ::getpid(); }
    const auto limit = platform::read_memory_figures().group_limit.value_or(0);
    const bool sent = ::write(pipe_fds[1], &limit, sizeof limit) == sizeof limit;
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::uint64_t limit = 0;
  const auto got = ::read(pipe_fds[0], &limit, sizeof limit);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof limit));
  EXPECT_EQ(limit, kGiB);
  EXPECT_EQ(platform::memory_bounds_for({platform::read_memory_figures().machine_bytes, limit}).web_limit_mb, 640u);
}

TEST(MemoryBounds, SizeTexts) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {kGiB, "1.0 GB"},          {kGiB + kGiB / 20 - 1, "1.0 GB"}, {3 * kGiB / 2, "1.5 GB"},
      {1000 * kMiB, "1.0 GB"},   {999 * kMiB, "999 MB"},           {725 * kMiB + kMiB / 3, "725 MB"},
      {16 * kMiB, "16 MB"},      {kMiB, "1 MB"},                   {12 * 1024, "12 KB"},
  };
  for (auto [size, text] : cases) EXPECT_EQ(platform::size_text(size), text) << size;
  EXPECT_EQ(platform::too_large_text(kGiB), "too large to open: 1.0 GB");
}

// A file past the bound is refused from its size, before any byte is read:
// a sparse gigabyte costs neither disk nor memory.
TEST(MemoryBounds, ReadRefusesAFileTooLarge) {
  test::TempFolder dir;
  const std::string big = dir / "big.pdf";
  { std::ofstream(big) << "%PDF-1.7\n"; }
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kGiB)), 0);
  auto refused = platform::read_file_and_identity(big, 64 * kMiB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too large to open: 1.0 GB");
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(64 * kMiB)), 0);
  auto at_the_bound = platform::read_file_and_identity(big, 64 * kMiB);
  ASSERT_TRUE(at_the_bound) << at_the_bound.error();
  EXPECT_EQ(at_the_bound->bytes.size(), 64 * kMiB);

  // The command reads within this process's bound, which a gigabyte passes on any machine.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kGiB)), 0);
  test::Driver driver;
  driver.send({{"id", 1}, {"cmd", "read_file"}, {"args", {{"path", big}}}});
  std::vector<Json> lines;
  EXPECT_EQ(driver.finish(&lines), 0);
  EXPECT_EQ(test::settlement(lines, 1)["rejected"], "too large to open: 1.0 GB");
}

}  // namespace
}  // namespace velcor
