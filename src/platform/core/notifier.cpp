#include "platform/core/notifier.hpp"

#include "platform/core/os_error.hpp"
#include "platform/core/paths.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace velcor::platform {

// ---- queue ------------------------------------------------------------------------

QueueSender::QueueSender(std::shared_ptr<detail::QueueState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

QueueSender& QueueSender::operator=(QueueSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

QueueSender::~QueueSender() { close(); }

void QueueSender::send(NotifierMessage message) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->items.push_back(std::move(message));
  }
  state_->ready.notify_all();
}

void QueueSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->senders;
  }
  state_->ready.notify_all();
  state_.reset();
}

QueueReceiver::QueueReceiver(std::shared_ptr<detail::QueueState> state) : state_(std::move(state)) {}

Received QueueReceiver::receive_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait_for(lock, timeout, [this] { return !state_->items.empty() || state_->senders == 0; });
  if (!state_->items.empty()) {
    Received r{ReceiveStatus::message, std::move(state_->items.front())};
    state_->items.pop_front();
    return r;
  }
  if (state_->senders == 0) return {ReceiveStatus::closed, std::nullopt};
  return {ReceiveStatus::timeout, std::nullopt};
}

std::pair<QueueSender, QueueReceiver> make_queue() {
  auto state = std::make_shared<detail::QueueState>();
  return {QueueSender(state), QueueReceiver(state)};
}

// ---- watcher ----------------------------------------------------------------------

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF;

ChangeKind kind_of(std::uint32_t mask) {
  if (mask & IN_CREATE) return ChangeKind::create;
  if (mask & (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO)) return ChangeKind::modify;
  if (mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) return ChangeKind::remove;
  return ChangeKind::other;
}

}  // namespace

Watcher::Watcher(UniqueFd inotify_fd, UniqueFd stop_fd, QueueSender sender)
    : inotify_fd_(std::move(inotify_fd)), stop_fd_(std::move(stop_fd)), sender_(std::move(sender)) {
  reader_ = std::thread([this] { read_loop(); });
}

std::expected<std::unique_ptr<Watcher>, std::string> Watcher::create(QueueSender sender) {
  UniqueFd inotify_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify_fd.fd < 0) return std::unexpected(last_os_error_text());
  UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC));
  if (stop_fd.fd < 0) return std::unexpected(last_os_error_text());
  try {
    return std::unique_ptr<Watcher>(new Watcher(std::move(inotify_fd), std::move(stop_fd), std::move(sender)));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Watcher::~Watcher() {
  std::uint64_t one = 1;
  while (::write(stop_fd_.fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (reader_.joinable()) reader_.join();
  sender_.close();
}

std::expected<void, std::string> Watcher::watch(const std::string& path) {
  std::lock_guard lock(paths_mutex_);
  int wd = ::inotify_add_watch(inotify_fd_.fd, path.c_str(), kWatchMask);
  if (wd < 0) return std::unexpected(last_os_error_text());
  paths_[wd] = path;
  return {};
}

void Watcher::read_loop() {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{inotify_fd_.fd, POLLIN, 0}, {stop_fd_.fd, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      sender_.send(NotifierError{last_os_error_text()});
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;

    ssize_t n = ::read(inotify_fd_.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      sender_.send(NotifierError{last_os_error_text()});
      return;
    }
    for (char* p = buffer; p < buffer + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        sender_.send(NotifierError{"change events were lost (queue overflow)"});
        continue;
      }
      std::string watched;
      {
        std::lock_guard lock(paths_mutex_);
        auto it = paths_.find(ev->wd);
        if (it == paths_.end()) continue;
        watched = it->second;
        if (ev->mask & IN_IGNORED) {
          paths_.erase(it);
          continue;
        }
      }
      // A watch on a single file reports no name: the change is the file itself.
      std::string path = ev->len > 0 ? posix_join(watched, ev->name) : watched;
      sender_.send(ChangeEvent{kind_of(ev->mask), {std::move(path)}});
    }
  }
}

}  // namespace velcor::platform
