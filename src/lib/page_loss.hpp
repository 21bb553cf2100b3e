#pragma once
// The loss of the window's page process (killed for memory, or crashed): how often
// the page is loaded again, and what the reloaded page is told about it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velcor {

enum class PageLossReason { crashed, out_of_memory, stopped };

// A page that dies again at once is loaded again at most this often within the
// span; past that the window says so and waits for the user.
inline constexpr std::size_t kPageReloadsInSpan = 3;
inline constexpr std::chrono::seconds kPageReloadSpan{120};
// File names the reloaded page is given; it hears how many more there were.
inline constexpr std::size_t kPageLossNamesGiven = 10;

using PageClock = std::chrono::steady_clock;

// The losses within the span, oldest first.
struct PageLosses {
  std::deque<PageClock::time_point> recent;
};

// Notes a loss at `now`: true when the page may be loaded again at once.
[[nodiscard]] bool note_page_loss(PageLosses& losses, PageClock::time_point now);

// The count of processes the kernel killed for memory in the text of a memory
// group's events (cgroup v2 memory.events, v1 memory.oom_control): its
// "oom_kill N" line; none when it has none.
[[nodiscard]] std::optional<std::uint64_t> oom_kills_in(std::string_view events);

// The file that counts the kills for memory of the group a process is in, from
// the text of its /proc/PID/cgroup: the v1 memory controller's group when there
// is one, else the v2 group's; none when neither is named.
[[nodiscard]] std::optional<std::string> oom_events_file(std::string_view proc_cgroup,
                                                         std::string_view root = "/sys/fs/cgroup");

// WebKit sees a process the kernel killed for memory as crashed: it was lost for
// memory when its own group has counted a kill for memory since it was first
// seen there, unless its exit says it was not killed outright (`killed`: ended
// by SIGKILL, as the kernel kills; unknown once it is reaped).
[[nodiscard]] PageLossReason loss_reason_seen(PageLossReason said, std::optional<std::uint64_t> kills_at_sight,
                                              std::optional<std::uint64_t> kills_now,
                                              std::optional<bool> killed = std::nullopt);

// The files whose cards a page holds (local paths or remote ones): those it
// read, each once, in order, less those renamed or cleared since.
struct PageFiles {
  std::vector<std::string> paths;
  std::unordered_set<std::string> held;  // the same paths
};

void note_page_file(PageFiles& files, std::string_view path);
// Renamed, or its card cleared: no card of it is lost with the page.
void note_page_file_gone(PageFiles& files, std::string_view path);
// The files of a loss no page has told of yet, then those of the next loss.
void add_page_files(PageFiles& into, const PageFiles& more);

struct PageLossNote {
  PageLossReason reason = PageLossReason::crashed;
  std::size_t losses = 1;  // within the span, this one included
  std::optional<std::string> watched_folder;
  PageFiles files;
};

// What the reloaded page reads from its address, e.g.
// "lost=memory&losses=1&watch=%2Fhome%2Fin&file=a.pdf&more=3".
[[nodiscard]] std::string page_loss_query(const PageLossNote& note);

// `url` with `query` added before any fragment.
[[nodiscard]] std::string with_query(std::string_view url, std::string_view query);

// The window's own page once the page has died too often: why, and a link that
// loads it again at `reload_url`.
[[nodiscard]] std::string page_loss_stopped_html(const PageLossNote& note, std::string_view reload_url);

}  // namespace velcor
