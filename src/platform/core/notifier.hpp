#pragma once
// A file-system change notifier for one folder (not its subfolders), on inotify.
//
// Each change becomes one message in an unbounded queue. Kinds: create; modify for
// content, size, attribute and time changes; remove; a rename inside the folder
// arrives as two modify events, the old path and the new path. Releasing the
// watcher stops the watch and lets go of the queue's sending side, so the
// receiver then sees the queue closed once it has taken what was left in it.

#include "platform/core/unique_fd.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace velcor::platform {

enum class ChangeKind { any, access, create, modify, remove, other };

struct ChangeEvent {
  ChangeKind kind = ChangeKind::any;
  std::vector<std::string> paths;  // full paths of the changed entries
};

struct NotifierError {
  std::string text;
};

using NotifierMessage = std::variant<ChangeEvent, NotifierError>;

namespace detail {
struct QueueState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<NotifierMessage> items;
  int senders = 0;
};
}  // namespace detail

class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<detail::QueueState> state);
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender&& other) noexcept;
  QueueSender(const QueueSender&) = delete;
  QueueSender& operator=(const QueueSender&) = delete;
  ~QueueSender();

  void send(NotifierMessage message);
  void close();  // lets go of this sending side; also done on destruction

 private:
  std::shared_ptr<detail::QueueState> state_;
};

enum class ReceiveStatus { message, timeout, closed };

struct Received {
  ReceiveStatus status = ReceiveStatus::timeout;
  std::optional<NotifierMessage> message;
};

class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::QueueState> state);
  // Waits at most `timeout`. Queued messages come before the closed report.
  Received receive_for(std::chrono::steady_clock::duration timeout);

 private:
  std::shared_ptr<detail::QueueState> state_;
};

std::pair<QueueSender, QueueReceiver> make_queue();

class Watcher {
 public:
  // Starts the notifier; its messages go to `sender`. Fails with the system's text.
  [[nodiscard]] static std::expected<std::unique_ptr<Watcher>, std::string> create(QueueSender sender);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches `path` exactly as given, without subfolders.
  [[nodiscard]] std::expected<void, std::string> watch(const std::string& path);

 private:
  Watcher(UniqueFd inotify_fd, UniqueFd stop_fd, QueueSender sender);
  void read_loop();

  UniqueFd inotify_fd_;
  UniqueFd stop_fd_;
  QueueSender sender_;
  std::mutex paths_mutex_;
  std::map<int, std::string> paths_;  // watch descriptor -> watched path
  std::thread reader_;
};

}  // namespace velcor::platform
