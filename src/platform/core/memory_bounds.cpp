#include "platform/core/memory_bounds.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace velcor::platform {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A machine whose memory cannot be read is taken for a large one: the bounds
// are then those measured on one.
constexpr std::uint64_t kUnknownMachine = 64 * kGiB;
// The native process, the network process and the rest of the desktop keep
// at least this much, or a quarter of what there is.
constexpr std::uint64_t kLeftToOthers = 384 * kMiB;
// WebKit's handler: below this the page cannot even start its workers; above
// it, its pressure points are the ones tuned on a large machine.
constexpr std::uint64_t kWebLimitFloor = 256 * kMiB;
constexpr std::uint64_t kWebLimitCeiling = 4096 * kMiB;
// Pressing hard collects the whole heap every 30 s, which held the page for
// seconds at a time during heavy drawings: only near the limit.
constexpr double kStrictThreshold = 0.85;
// Twenty heavy drawings listed together took the page to about 1.6 GB with
// two drawings at once; a file of 1 GB to 3.3 GB. The page aims at 2.5 GB.
constexpr std::uint64_t kPageCeiling = 2560 * kMiB;
// From this much on, the page draws as on a large machine.
constexpr std::uint64_t kFullPage = 2048 * kMiB;
constexpr unsigned kFullDrawings = 2;
constexpr std::uint64_t kFullOperations = 1'000'000;
constexpr std::uint64_t kLeastOperations = 250'000;
constexpr std::uint64_t kFullImagePixels = 150'000'000;
// An A4 page scanned at 600 dpi has 35 million pixels.
constexpr std::uint64_t kLeastImagePixels = 40'000'000;
// An idle page with its PDF and recognition workers holds about 300 MB.
constexpr std::uint64_t kIdlePage = 384 * kMiB;
constexpr std::uint64_t kIdleAll = 512 * kMiB;
// A file below kRangedOpen is held whole by the page, again as the PDF
// library's copy and once more by the library's worker (a 1 GB file took the
// page to 3.3 GB). One opened from ranges can cost as much: the worker fills
// one array of the file's size with the ranges page 1 needs and decodes the
// streams it draws beside them, so a page 1 that uses the whole file holds it
// about three times over too. The native side holds none of it, only its
// budget of held answers. Over SFTP the page first holds its Base64 text and
// the decoded bytes (4.66 GB for 1 GB), the native side the bytes, their
// Base64 and the answer's text.
constexpr std::uint64_t kPageCopies = 3;
constexpr std::uint64_t kAllCopies = 3;
constexpr double kRemotePageCopies = 4.5;
constexpr std::uint64_t kRemoteAllCopies = 8;
constexpr std::uint64_t kLeastFile = 16 * kMiB;
// Held answers are whole reads below kRangedOpen and the page's range reads:
// on a large machine eight of the largest, twice the files the page works on
// at once; an eighth of what is beyond the idle page where there is less.
constexpr std::uint64_t kReadBudgetCeiling = 8 * kRangedOpen;
constexpr std::uint64_t kReadBudgetFloor = 2 * kRangedOpen;
// Values this large are what v1 writes when no limit is set.
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 62;

std::uint64_t less(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Scaled down in proportion to a page below `kFullPage`, never below `least`.
std::uint64_t scaled(std::uint64_t full, std::uint64_t least, std::uint64_t page, std::uint64_t step) {
  if (page >= kFullPage) return full;
  const auto share = static_cast<std::uint64_t>(static_cast<double>(full) * static_cast<double>(page) /
                                                static_cast<double>(kFullPage));
  return std::max(least, share / step * step);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(by);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Mountinfo writes a space, tab, newline or backslash in a path as \ooo.
std::string unescape_octal(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool has_option(std::string_view options, std::string_view name) {
  for (auto option : split(options, ',')) {
    if (option == name) return true;
  }
  return false;
}

}  // namespace

std::optional<std::uint64_t> group_limit(const GroupFolder& group) {
  const char* file = group.v2 ? "/memory.max" : "/memory.limit_in_bytes";
  std::optional<std::uint64_t> least;
  std::string folder = group.folder;
  for (;;) {
    if (auto limit = group_limit_value(read_text(folder + file))) least = least ? std::min(*least, *limit) : *limit;
    if (folder.size() <= group.mount.size()) return least;
    const auto slash = folder.rfind('/');
    if (slash == std::string::npos || slash < group.mount.size()) return least;
    folder.resize(slash);
  }
}

MemoryBounds memory_bounds_for(const MemoryFigures& figures) {
  MemoryBounds b;
  std::uint64_t usable = figures.machine_bytes > 0 ? figures.machine_bytes : kUnknownMachine;
  if (figures.group_limit) usable = std::min(usable, *figures.group_limit);
  b.usable_bytes = usable;

  const std::uint64_t web = std::clamp(less(usable, std::max(kLeftToOthers, usable / 4)), kWebLimitFloor, kWebLimitCeiling);
  b.web_limit_mb = static_cast<std::uint32_t>(web / kMiB);
  b.strict_threshold = kStrictThreshold;

  const std::uint64_t page = std::min(web, kPageCeiling);
  b.page_bytes = page;
  // A drawing holds the operations it received and has not drawn yet, some
  // hundred megabytes for a heavy page: two together only where there is room.
  b.drawings_at_once = page >= kFullPage ? kFullDrawings : 1;
  b.drawing_operations = scaled(kFullOperations, kLeastOperations, page, 1000);
  b.image_pixels = scaled(kFullImagePixels, kLeastImagePixels, page, 100'000);

  b.ranged_open = kRangedOpen;
  b.read_budget = std::clamp(less(usable, kIdleAll) / 8, kReadBudgetFloor, kReadBudgetCeiling);
  const std::uint64_t local =
      std::min(less(page, kIdlePage) / kPageCopies, less(usable, kIdleAll + b.read_budget) / kAllCopies);
  const auto remote_page = static_cast<std::uint64_t>(static_cast<double>(less(page, kIdlePage)) / kRemotePageCopies);
  const std::uint64_t remote = std::min(remote_page, less(usable, kIdleAll) / kRemoteAllCopies);
  b.largest_file = std::max(kLeastFile, local);
  b.largest_remote_file = std::max(kLeastFile, remote);
  return b;
}

std::optional<std::uint64_t> meminfo_total(std::string_view meminfo) {
  for (auto line : split(meminfo, '\n')) {
    constexpr std::string_view kKey = "MemTotal:";
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::uint64_t kib = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (ec != std::errc{} || std::string_view(end, line.data() + line.size() - end) != " kB" || kib == 0) {
      return std::nullopt;
    }
    return kib * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> group_limit_value(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty() || text == "max") return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value >= kNoLimit || value == 0) return std::nullopt;
  return value;
}

std::vector<GroupFolder> own_memory_groups(std::string_view proc_cgroup, std::string_view mountinfo) {
  std::optional<std::string> v1_path, v2_path;
  for (auto line : split(proc_cgroup, '\n')) {
    const auto fields = split(line, ':');
    if (fields.size() < 3) continue;
    // The path itself may hold colons.
    const std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
    if (fields[0] == "0" && fields[1].empty()) v2_path = std::string(path);
    else if (has_option(fields[1], "memory")) v1_path = std::string(path);
  }
  std::vector<GroupFolder> groups;
  for (auto line : split(mountinfo, '\n')) {
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto left = split(line.substr(0, dash), ' ');
    const auto right = split(line.substr(dash + 3), ' ');
    if (left.size() < 5 || right.size() < 3) continue;
    const bool v2 = right[0] == "cgroup2";
    const bool v1 = right[0] == "cgroup" && has_option(right[2], "memory");
    const std::optional<std::string>& path = v2 ? v2_path : v1_path;
    if ((!v1 && !v2) || !path) continue;
    std::string root = unescape_octal(left[3]);
    std::string mount = unescape_octal(left[4]);
    // The group as seen from this mount: below its root, or not reachable there.
    std::string below;
    if (root == "/") {
      below = *path == "/" ? "" : *path;
    } else if (*path == root || path->starts_with(root + "/")) {
      below = path->substr(root.size());
    } else {
      continue;
    }
    groups.push_back(GroupFolder{mount + below, mount, v2});
  }
  return groups;
}

MemoryFigures read_memory_figures() {
  MemoryFigures figures;
  figures.machine_bytes = meminfo_total(read_text("/proc/meminfo")).value_or(0);
  for (const auto& group : own_memory_groups(read_text("/proc/self/cgroup"), read_text("/proc/self/mountinfo"))) {
    if (auto limit = group_limit(group)) {
      figures.group_limit = figures.group_limit ? std::min(*figures.group_limit, *limit) : *limit;
    }
  }
  return figures;
}

const MemoryBounds& process_memory_bounds() {
  static const MemoryBounds bounds = memory_bounds_for(read_memory_figures());
  return bounds;
}

std::string size_text(std::uint64_t size) {
  char text[32];
  const double mib = static_cast<double>(size) / static_cast<double>(kMiB);
  if (mib >= 999.5) {
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(size) / static_cast<double>(kGiB));
  } else if (size >= kMiB) {
    std::snprintf(text, sizeof text, "%.0f MB", mib);
  } else {
    std::snprintf(text, sizeof text, "%.0f KB", static_cast<double>(size) / 1024.0);
  }
  return text;
}

std::string too_large_text(std::uint64_t size) { return "too large to open: " + size_text(size); }

}  // namespace velcor::platform
