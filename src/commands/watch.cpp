#include "commands/watch.hpp"

#include "commands/commands.hpp"
#include "lib/text.hpp"
#include "platform/core/files.hpp"
#include "platform/core/notifier.hpp"
#include "platform/core/paths.hpp"
#include "platform/core/write_closes.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace velcor::commands {
namespace {

using Clock = std::chrono::steady_clock;

// File times follow a coarse clock that lags by up to a tick, and the quiet
// moment is taken a little after the queue was read empty: a rescan after lost
// changes reaches this far further back.
constexpr std::chrono::milliseconds kRescanSlack{500};

struct WatcherSlot {
  std::mutex mutex;
  std::unique_ptr<platform::Watcher> watcher;
  std::optional<std::string> folder;  // as the page gave it, while watched
};

// Never destroyed: a worker may still be winding down while the process exits.
WatcherSlot& FOLDER_WATCHER() {
  static auto* slot = new WatcherSlot;
  return *slot;
}

using PendingPdfs = std::unordered_map<std::string, Clock::time_point>;

// A path is carried as text only when that text names it and nothing else.
bool add_pending(PendingPdfs& pending_pdfs, const std::string& path) {
  if (!has_pdf_extension(path) || !is_valid_utf8(path)) return false;
  pending_pdfs.try_emplace(path, Clock::now());
  return true;
}

std::chrono::system_clock::time_point changed_at(const struct stat& st) {
  auto at = [](const timespec& t) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                        std::chrono::nanoseconds(t.tv_nsec)));
  };
  return std::max(at(st.st_mtim), at(st.st_ctim));
}

// After the system dropped changes: every PDF changed since `since` counts as changed.
void rescan(const std::string& watched, std::chrono::system_clock::time_point since, PendingPdfs& pending_pdfs) {
  auto consider = [&](const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && changed_at(st) >= since) {
      add_pending(pending_pdfs, path);
    }
  };
  DIR* dir = ::opendir(watched.c_str());
  if (!dir) {
    consider(watched);  // a watch on a single file
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !has_pdf_extension(name)) continue;
    consider(platform::path_join(watched, name));
  }
  ::closedir(dir);
}

void emit_settled_pdfs(PendingPdfs& pending_pdfs, std::chrono::milliseconds settle_delay, const WindowHandle& window) {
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

void watch_worker(platform::ChangeReader reader, WindowHandle window, std::string watched) {
  PendingPdfs pending_pdfs;
  // The last moment the system's queue was known empty: nothing before it can be lost.
  auto quiet_since = std::chrono::system_clock::now();
  for (;;) {
    platform::Received got = reader.receive_for(WATCH_POLL_INTERVAL);
    if (got.status == platform::ReceiveStatus::closed) return;
    bool lost = false;
    for (const platform::NotifierMessage& message : got.messages) {
      if (auto* event = std::get_if<platform::ChangeEvent>(&message)) {
        if (event->kind == platform::ChangeKind::access || event->kind == platform::ChangeKind::remove) continue;
        // A writer's close announces the file again: one called still being written then is read once more.
        const bool closed = event->kind == platform::ChangeKind::closed_after_write;
        for (const std::string& path : event->paths) {
          if (!add_pending(pending_pdfs, path)) continue;
          if (closed) platform::note_writer_closed(path);
          else platform::note_file_changed(path);
        }
      } else if (std::holds_alternative<platform::ChangesLost>(message)) {
        lost = true;
      }
      // A notifier error carries nothing to act on; the watch goes on.
    }
    if (lost) rescan(watched, quiet_since - kRescanSlack, pending_pdfs);
    if (got.drained) quiet_since = std::chrono::system_clock::now();
    emit_settled_pdfs(pending_pdfs, WATCH_SETTLE_DELAY, window);
  }
}

}  // namespace

bool has_pdf_extension(std::string_view path) {
  std::string_view name = platform::file_name(path);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  return ext.size() == 3 && ascii_lower(ext) == "pdf";
}

Task watch_start(std::string folder, WindowHandle window) {
  // A path cut short at a NUL would name another folder: it is a malformed path.
  if (has_nul(folder) || !platform::exists(folder)) co_return Json{{"error", "Folder not found"}, {"ok", false}};

  auto watcher = platform::Watcher::create();
  if (!watcher) co_return std::unexpected(watcher.error());
  if (auto watched = (*watcher)->watch(folder); !watched) co_return std::unexpected(watched.error());
  platform::ChangeReader reader = (*watcher)->reader();

  {
    std::lock_guard lock(FOLDER_WATCHER().mutex);
    // Releasing the old watcher only wakes its worker, which then ends on its own.
    FOLDER_WATCHER().watcher = std::move(*watcher);
    FOLDER_WATCHER().folder = folder;
  }
  std::thread(watch_worker, std::move(reader), WindowHandle{window.label, window.host}, std::move(folder)).detach();
  co_return Json{{"ok", true}};
}

std::optional<std::string> watched_folder() {
  std::lock_guard lock(FOLDER_WATCHER().mutex);
  return FOLDER_WATCHER().folder;
}

Task watch_stop() {
  {
    std::lock_guard lock(FOLDER_WATCHER().mutex);
    FOLDER_WATCHER().watcher.reset();
    FOLDER_WATCHER().folder.reset();
  }
  co_return Json{{"ok", true}};
}

}  // namespace velcor::commands
