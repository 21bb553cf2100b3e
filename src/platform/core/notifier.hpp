#pragma once
// A file-system change notifier for one folder (not its subfolders), on inotify.
//
// Kinds: create; modify for content, size, attribute and time changes; remove;
// a rename inside the folder arrives as two modify events, the old path and the
// new path; closed_after_write when a writer closes a file it had open for writing. The watch is read by one thread through its ChangeReader, which
// waits on the inotify descriptor and a wake-up descriptor in one poll: no
// thread and no queue of the notifier's own. Releasing the Watcher wakes the
// reader, which then reports the watch closed; the release never waits for it.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace velcor::platform {

enum class ChangeKind { any, access, create, modify, remove, other, closed_after_write };

struct ChangeEvent {
  ChangeKind kind = ChangeKind::any;
  std::vector<std::string> paths;  // full paths of the changed entries, as the system spells them
};

struct NotifierError {
  std::string text;
};

// The system's event queue overflowed: changes since the reader last found the
// queue empty may be missing.
struct ChangesLost {};

using NotifierMessage = std::variant<ChangeEvent, NotifierError, ChangesLost>;

enum class ReceiveStatus { messages, timeout, closed };

struct Received {
  ReceiveStatus status = ReceiveStatus::timeout;
  std::vector<NotifierMessage> messages;
  // The system's queue was found empty by the last read (or the wait timed out).
  bool drained = true;
};

namespace detail {
struct WatchState;
}

// The reading side of one watch, for one thread.
class ChangeReader {
 public:
  explicit ChangeReader(std::shared_ptr<detail::WatchState> state);
  // Waits at most `timeout`. After an error the next wait is not shortened by it:
  // a lasting fault is reported at most once a wait, never in a spin.
  [[nodiscard]] Received receive_for(std::chrono::steady_clock::duration timeout);

 private:
  std::shared_ptr<detail::WatchState> state_;
};

class Watcher {
 public:
  // Fails with the system's text.
  [[nodiscard]] static std::expected<std::unique_ptr<Watcher>, std::string> create();
  ~Watcher();  // wakes the reader; returns at once
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches `path` exactly as given, without subfolders.
  [[nodiscard]] std::expected<void, std::string> watch(const std::string& path);
  [[nodiscard]] ChangeReader reader() const;

 private:
  explicit Watcher(std::shared_ptr<detail::WatchState> state);
  std::shared_ptr<detail::WatchState> state_;
};

}  // namespace velcor::platform
