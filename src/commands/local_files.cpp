#include "commands/commands.hpp"
#include "lib/runtime.hpp"
#include "lib/text.hpp"
#include "platform/core/files.hpp"
#include "platform/core/memory_bounds.hpp"
#include "platform/core/paths.hpp"
#include "platform/core/read_identity.hpp"


namespace velcor::commands {
namespace {

constexpr const char* kNoDialogService = "The file dialog service is not available";
constexpr const char* kNulInPath = "The path holds a NUL character";
constexpr const char* kNulInName = "The new file name holds a NUL character";

// The host's pickers give local paths only (URLs are left out there). A path that
// is not valid UTF-8 cannot be carried as text without naming another file: it is left out.
Json selections_to_strings(const std::vector<std::string>& selections) {
  Json out = Json::array();
  for (const auto& p : selections) {
    if (is_valid_utf8(p)) out.push_back(p);
  }
  return out;
}

// Blocking jobs: they hold a pool thread until the user closes the dialog.
std::expected<std::vector<std::string>, std::string> pick_pdf_files_dialog(const std::shared_ptr<const AppHost>& host) {
  if (!host || !host->pick_files) return std::unexpected(kNoDialogService);
  return host->pick_files(FileFilter{"PDF Files", {"pdf"}});  // empty when cancelled
}

std::expected<std::optional<std::string>, std::string> pick_folder_dialog(const std::shared_ptr<const AppHost>& host) {
  if (!host || !host->pick_folder) return std::unexpected(kNoDialogService);
  return host->pick_folder();  // nullopt when cancelled
}

}  // namespace

Task read_file(std::string path, std::optional<std::string> read_token) {
  if (has_nul(path)) co_return std::unexpected(kNulInPath);
  // Jobs are named before the co_await: g++ 12 destroys a capturing lambda
  // temporary in a co_await expression twice.
  // What was read is kept for the path: a later rename refuses it once the path
  // names another file or the file changed. Under a token, also for this read
  // alone, a failed one included (it then matches nothing).
  // On the read workers, in its folder's lane: a read the disk holds keeps its
  // thread, and must keep no rename or dialog waiting.
  std::string lane = read_lane_of(path);
  auto read = [path = std::move(path),
               token = std::move(read_token)]() -> std::expected<std::vector<std::uint8_t>, std::string> {
    auto& store = platform::local_read_identities();
    auto got = platform::read_file_and_identity(path, platform::process_memory_bounds().largest_file);
    if (!got) {
      store.forget(path);
      if (token) platform::local_read_tokens().remember(*token, {path, std::nullopt});
      return std::unexpected(std::move(got.error()));
    }
    store.remember(path, got->identity);
    if (token) platform::local_read_tokens().remember(*token, {path, got->identity});
    return std::move(got->bytes);
  };
  auto bytes = co_await run_blocking_read(std::move(lane), std::move(read));
  if (!bytes) co_return std::unexpected(bytes.error());
  // A binary value crosses the bridge as the array of its byte values.
  co_return Json::binary(std::move(*bytes));
}

Task pick_files(WindowHandle window) {
  auto dialog = [host = window.host] { return pick_pdf_files_dialog(host); };
  auto picked = co_await run_blocking(std::move(dialog), "");
  if (!picked) co_return std::unexpected(picked.error());
  co_return selections_to_strings(*picked);
}

Task pick_folder(WindowHandle window) {
  auto dialog = [host = window.host] { return pick_folder_dialog(host); };
  auto picked = co_await run_blocking(std::move(dialog), "");
  if (!picked) co_return std::unexpected(picked.error());
  // A folder whose path is not valid UTF-8 is answered as no choice.
  if (!*picked || !is_valid_utf8(**picked)) co_return Json(nullptr);
  co_return Json(std::move(**picked));
}

Task rename_file(std::string source_path, std::string new_filename, std::optional<std::string> read_token) {
  if (has_nul(source_path)) co_return std::unexpected(kNulInPath);
  if (has_nul(new_filename)) co_return std::unexpected(kNulInName);
  auto parent = platform::path_parent(source_path);
  if (!parent) co_return std::unexpected("Invalid path");
  std::string dest = platform::path_join(*parent, new_filename);
  if (!platform::same_path(source_path, dest)) {
    // Checked right before the move, in the same job: the gap is one stat.
    auto move = [source_path, dest, token = std::move(read_token)]() -> std::expected<void, std::string> {
      auto& store = platform::local_read_identities();
      if (token) {
        // That read, of this very path text, and one that found a file.
        auto read = platform::local_read_tokens().find(*token);
        if (!read || read->path != source_path || !read->identity) {
          return std::unexpected(std::string(platform::kChangedSinceRead));
        }
        if (auto same = platform::still_as_read(source_path, *read->identity); !same) return same;
      } else if (auto as_read = store.find(source_path)) {
        if (auto same = platform::still_as_read(source_path, *as_read); !same) return same;
      }
      auto moved = platform::rename_no_replace(source_path, dest);
      if (!moved) return moved;
      // Neither name holds a file read under it any more.
      store.forget(source_path);
      store.forget(dest);
      if (token) platform::local_read_tokens().forget(*token);
      return moved;
    };
    auto moved = co_await run_blocking(std::move(move));
    if (!moved) co_return std::unexpected(moved.error());
  }
  // Both parts came as JSON text, so the destination is valid UTF-8 already.
  co_return Json{{"dest", std::move(dest)}, {"ok", true}};
}

}  // namespace velcor::commands
