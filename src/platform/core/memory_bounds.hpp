#pragma once
// How much memory the window may use, from the machine's memory and the limit
// of the control group the program runs in, and the bounds that follow from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velcor::platform {

// From this size on a file read for the page is opened from ranges.
inline constexpr std::uint64_t kRangedOpen = std::uint64_t{64} << 20;

struct MemoryFigures {
  std::uint64_t machine_bytes = 0;             // MemTotal
  std::optional<std::uint64_t> group_limit;    // none when the group sets no limit
};

struct MemoryBounds {
  std::uint64_t usable_bytes = 0;  // the smaller of the machine and its group's limit
  // The web process's memory limit as WebKit's pressure handler takes it (MB),
  // and the fraction of it from which that handler presses hard.
  std::uint32_t web_limit_mb = 0;
  double strict_threshold = 0;
  // What the page is meant to stay within; the bounds below follow from it.
  std::uint64_t page_bytes = 0;
  unsigned drawings_at_once = 0;
  std::uint64_t drawing_operations = 0;
  std::uint64_t image_pixels = 0;
  // The largest file the window takes in: read locally, or over SFTP (whose
  // Base64 answer costs the page more than the file's size again).
  std::uint64_t largest_file = 0;
  std::uint64_t largest_remote_file = 0;
  // From this size on a read for the page holds nothing of the file: the page
  // opens it from ranges read on request (kRangedOpen).
  std::uint64_t ranged_open = 0;
  // What the answers of bytes held for the page hold at most together (lib/read_budget.hpp).
  std::uint64_t read_budget = 0;
};

// The bounds for given figures; no input is read.
[[nodiscard]] MemoryBounds memory_bounds_for(const MemoryFigures& figures);

// MemTotal of /proc/meminfo text, in bytes.
[[nodiscard]] std::optional<std::uint64_t> meminfo_total(std::string_view meminfo);

// A group's memory limit file (v1 memory.limit_in_bytes, v2 memory.max): none
// for "max", for the value v1 writes when nothing is set, or for unreadable text.
[[nodiscard]] std::optional<std::uint64_t> group_limit_value(std::string_view text);

// Folders of the program's own memory control groups, from /proc/self/cgroup
// and /proc/self/mountinfo text: the v1 memory hierarchy's and the v2 one's,
// where they are mounted. Each is walked up to its mount for the limit.
struct GroupFolder {
  std::string folder;
  std::string mount;
  bool v2 = false;
};
[[nodiscard]] std::vector<GroupFolder> own_memory_groups(std::string_view proc_cgroup, std::string_view mountinfo);

// The smallest limit of the group and of the groups above it up to its mount.
[[nodiscard]] std::optional<std::uint64_t> group_limit(const GroupFolder& group);

// This machine's figures, read now.
[[nodiscard]] MemoryFigures read_memory_figures();

// The bounds of this process: read once, at the first call.
[[nodiscard]] const MemoryBounds& process_memory_bounds();

// "too large to open: 1.0 GB": the refusal of a file of `size` bytes.
[[nodiscard]] std::string too_large_text(std::uint64_t size);

// "1.0 GB", "725 MB", "12 KB" (binary units).
[[nodiscard]] std::string size_text(std::uint64_t size);

}  // namespace velcor::platform
