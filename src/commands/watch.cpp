#include "commands/watch.hpp"

#include "commands/commands.hpp"
#include "lib/text.hpp"
#include "platform/core/files.hpp"
#include "platform/core/notifier.hpp"
#include "platform/core/paths.hpp"

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace velcor::commands {
namespace {

using Clock = std::chrono::steady_clock;

struct WatcherSlot {
  std::mutex mutex;
  std::unique_ptr<platform::Watcher> watcher;
};

// Never destroyed: a worker may still be winding down while the process exits.
WatcherSlot& FOLDER_WATCHER() {
  static auto* slot = new WatcherSlot;
  return *slot;
}

void emit_settled_pdfs(std::unordered_map<std::string, Clock::time_point>& pending_pdfs,
                       std::chrono::milliseconds settle_delay, const WindowHandle& window) {
  auto now = Clock::now();
  for (auto it = pending_pdfs.begin(); it != pending_pdfs.end();) {
    if (now - it->second < settle_delay) {
      ++it;
      continue;
    }
    const std::string& path = it->first;
    if (platform::is_regular_file(path) && has_pdf_extension(path)) {
      window.emit("watch-new-file", Json(path));  // dropped when the window is not open
    }
    it = pending_pdfs.erase(it);
  }
}

void watch_worker(platform::QueueReceiver receiver, WindowHandle window) {
  std::unordered_map<std::string, Clock::time_point> pending_pdfs;
  for (;;) {
    platform::Received got = receiver.receive_for(WATCH_POLL_INTERVAL);
    if (got.status == platform::ReceiveStatus::closed) return;
    if (got.status == platform::ReceiveStatus::message) {
      if (auto* event = std::get_if<platform::ChangeEvent>(&*got.message)) {
        if (event->kind != platform::ChangeKind::access && event->kind != platform::ChangeKind::remove) {
          for (const std::string& path : event->paths) {
            if (!has_pdf_extension(path)) continue;
            pending_pdfs.try_emplace(to_valid_utf8(path), Clock::now());
          }
        }
      }
      // Notifier errors carry nothing the worker could act on.
    }
    emit_settled_pdfs(pending_pdfs, WATCH_SETTLE_DELAY, window);
  }
}

}  // namespace

bool has_pdf_extension(std::string_view path) {
  std::string_view name = platform::file_name(path);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  return ascii_lower(ext) == "pdf";
}

Task watch_start(std::string folder, WindowHandle window) {
  if (!platform::exists(folder)) co_return Json{{"error", "Folder not found"}, {"ok", false}};

  auto [sender, receiver] = platform::make_queue();
  auto watcher = platform::Watcher::create(std::move(sender));
  if (!watcher) co_return std::unexpected(watcher.error());
  if (auto watched = (*watcher)->watch(folder); !watched) co_return std::unexpected(watched.error());

  {
    std::lock_guard lock(FOLDER_WATCHER().mutex);
    FOLDER_WATCHER().watcher = std::move(*watcher);  // releases the old watch, whose worker then ends
  }
  std::thread(watch_worker, std::move(receiver), WindowHandle{window.label, window.host}).detach();
  co_return Json{{"ok", true}};
}

Task watch_stop() {
  {
    std::lock_guard lock(FOLDER_WATCHER().mutex);
    FOLDER_WATCHER().watcher.reset();
  }
  co_return Json{{"ok", true}};
}

}  // namespace velcor::commands
