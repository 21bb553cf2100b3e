#include "commands/commands.hpp"
#include "lib/runtime.hpp"
#include "platform/core/files.hpp"
#include "platform/core/paths.hpp"

#include <stdexcept>

namespace velcor::commands {
namespace {

constexpr const char* kNoDialogService = "The file dialog service is not available";

Json path_texts(const std::vector<std::string>& paths) {
  Json out = Json::array();
  for (const auto& p : paths) out.push_back(to_valid_utf8(p));
  return out;
}

}  // namespace

Task read_file(std::string path) {
  // Jobs are named before the co_await: g++ 12 destroys a capturing lambda
  // temporary in a co_await expression twice.
  auto read = [path = std::move(path)] { return platform::read_whole_file(path); };
  auto bytes = co_await run_blocking(std::move(read));
  if (!bytes) co_return std::unexpected(bytes.error());
  if (!*bytes) co_return std::unexpected(bytes->error());
  // A binary value crosses the bridge as the array of its byte values.
  co_return Json::binary(std::move(bytes->value()));
}

Task pick_files(WindowHandle window) {
  auto host = window.host;
  auto dialog = [host] {
    if (!host || !host->pick_files) throw std::runtime_error(kNoDialogService);
    return host->pick_files(FileFilter{"PDF Files", {"pdf"}});
  };
  auto picked = co_await run_blocking(std::move(dialog), "");
  if (!picked) co_return std::unexpected(picked.error());
  if (!*picked) co_return std::unexpected(picked->error());
  co_return path_texts(picked->value());
}

Task pick_folder(WindowHandle window) {
  auto host = window.host;
  auto dialog = [host] {
    if (!host || !host->pick_folder) throw std::runtime_error(kNoDialogService);
    return host->pick_folder();
  };
  auto picked = co_await run_blocking(std::move(dialog), "");
  if (!picked) co_return std::unexpected(picked.error());
  if (!*picked) co_return std::unexpected(picked->error());
  const std::optional<std::string>& folder = picked->value();
  if (!folder) co_return Json(nullptr);
  co_return Json(to_valid_utf8(*folder));
}

Task rename_file(std::string source_path, std::string new_filename) {
  auto parent = platform::path_parent(source_path);
  if (!parent) co_return std::unexpected("Invalid path");
  std::string dest = platform::path_join(*parent, new_filename);
  if (!platform::same_path(source_path, dest)) {
    auto move = [source_path, dest] { return platform::rename_no_replace(source_path, dest); };
    auto moved = co_await run_blocking(std::move(move));
    if (!moved) co_return std::unexpected(moved.error());
    if (!*moved) co_return std::unexpected(moved->error());
  }
  co_return Json{{"dest", to_valid_utf8(dest)}, {"ok", true}};
}

}  // namespace velcor::commands
