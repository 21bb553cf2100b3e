#pragma once
// The folder watch: one watcher at a time, announcing settled PDF files.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velcor::commands {

inline constexpr std::chrono::milliseconds WATCH_POLL_INTERVAL{200};
inline constexpr std::chrono::milliseconds WATCH_SETTLE_DELAY{800};

// The last component's extension is "pdf" in any letter case (".pdf" alone has none).
[[nodiscard]] bool has_pdf_extension(std::string_view path);

// The folder being watched, as `watch_start` was given it; none after `watch_stop`.
[[nodiscard]] std::optional<std::string> watched_folder();

}  // namespace velcor::commands
