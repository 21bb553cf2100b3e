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

// The kernel's count of processes it killed for memory (a control group's cap
// included), from the text of /proc/vmstat; none when it does not say.
[[nodiscard]] std::optional<std::uint64_t> oom_kills_in_vmstat(std::string_view vmstat);
[[nodiscard]] std::optional<std::uint64_t> oom_kills_now();

// WebKit sees a process the kernel killed for memory as crashed: it was lost
// for memory when the kernel has killed a process for memory since the page loaded.
[[nodiscard]] PageLossReason loss_reason_seen(PageLossReason said, std::optional<std::uint64_t> oom_kills_at_load,
                                              std::optional<std::uint64_t> oom_kills_now);

// The files a page has read (local paths or remote ones), each once, in order,
// under the names they have now.
struct PageFiles {
  std::vector<std::string> first;  // the first kPageLossNamesGiven paths
  std::unordered_set<std::string> seen;  // every path
};

void note_page_file(PageFiles& files, std::string_view path);
// A file the page read was renamed: it is named by its new path.
void note_page_rename(PageFiles& files, std::string_view from, std::string_view to);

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
