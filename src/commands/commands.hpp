#pragma once
// The bodies of the commands.
//
// How a command is written:
// - The body is a free function here, `Task name(typed args..., WindowHandle window)`,
//   taking its arguments by value, already read and typed. It answers a JSON value
//   or `std::unexpected(text)`; it never throws to carry an error (a throw still
//   answers "command NAME failed: ...").
// - Blocking work (files, dialogs, network) runs as `co_await run_blocking(job)`
//   (lib/runtime.hpp). A job that returns `std::expected<T, std::string>` gives
//   the same type back, flattened; any other result R gives expected<R, string>.
//   Name the job before the co_await (g++ 12 frees a lambda temporary twice there).
//   A job that may hang on its disk (a whole-file read, a look at a file) runs
//   as `co_await run_blocking_read(read_lane_of(path), job)` instead.
// - Its adapter in lib/bridge.cpp reads the arguments in table order and returns
//   the body's task, or `refused(text)` on the first refusal:
//       Task call_x(Invocation& c) {
//         auto a = read_text(c, "a");
//         if (!a) return refused(a.error());
//         return commands::x(std::move(*a), c.window);
//       }

#include "lib/host.hpp"
#include "lib/read_budget.hpp"
#include "platform/core/memory_bounds.hpp"
#include "platform/core/settle.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velcor::commands {

using Task = asio::awaitable<CommandResult>;

// Local files and dialogs
// A read given a token is also kept under it; a rename given that token
// compares with that read (see platform/core/read_identity.hpp).
// With `settle`, only bytes the settle rule takes are answered
// (platform/core/settle.hpp); with `same_as`, bytes equal to those of that
// earlier read are answered as {"same": true}.
// With `ranges`, a file of MemoryBounds::ranged_open bytes or more is read
// once through, for its digest, and answered {"ranged": true, "size": N}: the
// page reads its bytes with read_range under the token.
// A whole read whose answer will be held for the page first takes a lease of
// the read budget (lib/read_budget.hpp) and leaves it in `answer_lease`.
using SettleMode = platform::SettleMode;
[[nodiscard]] Task read_file(std::string path, std::optional<std::string> read_token = std::nullopt,
                             std::optional<SettleMode> settle = std::nullopt,
                             std::optional<std::string> same_as = std::nullopt, bool ranges = false,
                             AnswerLease answer_lease = nullptr);
// The bytes [offset, offset + length) of the file the token's read saw,
// clipped to its size; refused with kChangedSinceRead once the file no longer
// holds that content, and when longer than kLongestRange.
inline constexpr std::uint64_t kLongestRange = platform::kRangedOpen;
inline constexpr std::string_view kRangeTooLong = "The range is longer than 64 MB";
[[nodiscard]] Task read_range(std::string path, std::string read_token, std::uint64_t offset, std::uint64_t length,
                              AnswerLease answer_lease = nullptr);
[[nodiscard]] Task pick_files(WindowHandle window);
[[nodiscard]] Task pick_folder(WindowHandle window);
[[nodiscard]] Task rename_file(std::string source_path, std::string new_filename,
                               std::optional<std::string> read_token = std::nullopt);

// Folder watch
[[nodiscard]] Task watch_start(std::string folder, WindowHandle window);
[[nodiscard]] Task watch_stop();

// Field cache
[[nodiscard]] Task read_field_cache(WindowHandle window);
[[nodiscard]] Task write_field_cache(Json cache, WindowHandle window);

// Similarity (runs at once on the delivering thread)
[[nodiscard]] double levenshtein_similarity(const std::string& a, const std::string& b);

// Machine facts
[[nodiscard]] Task get_machine_info();

// AI field extraction
[[nodiscard]] Task enhance_fields(std::string ocr_text, std::vector<std::string> field_names, WindowHandle window);

// Remote files over SSH
[[nodiscard]] Task ssh_connect(std::string host, std::uint16_t port, std::string username, std::optional<std::string> password);
[[nodiscard]] Task ssh_disconnect();
[[nodiscard]] Task ssh_is_connected();
[[nodiscard]] Task ssh_list_files(std::string remote_path);
// Read tokens as for local files, kept per session.
[[nodiscard]] Task ssh_read_file(std::string remote_path, std::optional<std::string> read_token = std::nullopt,
                                 std::optional<SettleMode> settle = std::nullopt,
                                 std::optional<std::string> same_as = std::nullopt);
[[nodiscard]] Task ssh_rename_file(std::string old_path, std::string new_filename,
                                   std::optional<std::string> read_token = std::nullopt);

// Read tokens (commands/read_tokens.cpp): they go when the page forgets them,
// local and of the SSH connection alike, and with their page.
[[nodiscard]] Task forget_read_tokens(std::vector<std::string> tokens);
// A read of `page` (WindowHandle::page) was given `token`: it goes with that
// page, at once when the page is gone already.
void page_read_token(std::uint64_t page, const std::string& token);
// The pages numbered up to `page` are gone, and every token they were given.
void forget_page_read_tokens(std::uint64_t page);

// The answer of a body that is not built yet.
[[nodiscard]] CommandResult not_built(std::string_view command);

}  // namespace velcor::commands
