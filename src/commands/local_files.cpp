#include "commands/commands.hpp"
#include "lib/runtime.hpp"
#include "platform/core/files.hpp"
#include "platform/core/paths.hpp"


namespace velcor::commands {
namespace {

constexpr const char* kNoDialogService = "The file dialog service is not available";

// The host's pickers give local paths only (URLs are left out there); each becomes its path text.
Json selections_to_strings(const std::vector<std::string>& selections) {
  Json out = Json::array();
  for (const auto& p : selections) out.push_back(to_valid_utf8(p));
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

Task read_file(std::string path) {
  // Jobs are named before the co_await: g++ 12 destroys a capturing lambda
  // temporary in a co_await expression twice.
  auto read = [path = std::move(path)] { return platform::read_whole_file(path); };
  auto bytes = co_await run_blocking(std::move(read));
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
  if (!*picked) co_return Json(nullptr);
  co_return Json(to_valid_utf8(**picked));
}

Task rename_file(std::string source_path, std::string new_filename) {
  auto parent = platform::path_parent(source_path);
  if (!parent) co_return std::unexpected("Invalid path");
  std::string dest = platform::path_join(*parent, new_filename);
  if (!platform::same_path(source_path, dest)) {
    auto move = [source_path, dest] { return platform::rename_no_replace(source_path, dest); };
    auto moved = co_await run_blocking(std::move(move));
    if (!moved) co_return std::unexpected(moved.error());
  }
  co_return Json{{"dest", to_valid_utf8(dest)}, {"ok", true}};
}

}  // namespace velcor::commands
