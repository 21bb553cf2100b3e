/*
 * Watches folders through inotify and turns its records into change messages for one reading
 * thread. The Watcher and every ChangeReader share one WatchState: the inotify and wake-up
 * descriptors, a released flag, and a map from watch descriptor to path, guarded by a mutex
 * because watch() and decode() may run on different threads. receive_for polls both descriptors,
 * then reads the nonblocking inotify descriptor up to 16 times, decoding each buffer. The
 * Watcher's destructor sets the flag and writes the eventfd, so a waiting reader wakes and reports
 * closed, and the descriptors close with the last shared owner.
 */
#include "platform/core/notifier.hpp"

#include "platform/core/os_error.hpp"
#include "platform/core/paths.hpp"
#include "platform/core/unique_fd.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>

namespace velcor::platform {

namespace detail {
struct WatchState {
  UniqueFd inotify_fd;
  UniqueFd wake_fd;
  std::atomic<bool> released{false};
  std::mutex paths_mutex;
  std::map<int, std::string> paths;  // watch descriptor -> watched path
};
}  // namespace detail

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// Reads per wait at most: a flood of events still lets the caller's settle step run.
constexpr int kMaxReadsPerWait = 16;

// The tests run in this order, so a mask carrying several bits takes the first kind that matches;
// IN_ISDIR is never tested and does not change the kind.
ChangeKind kind_of(std::uint32_t mask) {
  if (mask & IN_CREATE) return ChangeKind::create;
  if (mask & IN_CLOSE_WRITE) return ChangeKind::closed_after_write;
  if (mask & (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO)) return ChangeKind::modify;
  if (mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) return ChangeKind::remove;
  return ChangeKind::other;
}

int poll_ms(std::chrono::steady_clock::duration d) {
  // Rounding up turns 0.2 ms left into 1, so a wait is never cut to a zero-length poll and a spin;
  // a deadline already past gives 0.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms <= 0 ? 0 : static_cast<int>(ms);
}

// Waits on the wake-up descriptor alone until `deadline`: true once the watch is released.
bool sleep_until_released(detail::WatchState& state, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (state.released.load()) return true;
    int left = poll_ms(deadline - std::chrono::steady_clock::now());
    if (left == 0) return false;
    pollfd wake{state.wake_fd.fd, POLLIN, 0};
    // The wake descriptor is readable only after the destructor's write; an interrupted or failed
    // poll loops and recomputes what is left.
    if (::poll(&wake, 1, left) > 0) return true;
  }
}

// Turns one buffer of inotify records into messages.
void decode(detail::WatchState& state, const char* buffer, ssize_t n, std::vector<NotifierMessage>& out) {
  for (const char* p = buffer; p < buffer + n;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(p);
    // A record is its header plus ev->len padded name bytes; p advances before any continue, so
    // skipped records are still stepped over.
    p += sizeof(inotify_event) + ev->len;
    if (ev->mask & IN_Q_OVERFLOW) {
      out.emplace_back(ChangesLost{});
      continue;
    }
    std::string watched;
    {
      std::lock_guard lock(state.paths_mutex);
      auto it = state.paths.find(ev->wd);
      // Records for a descriptor no longer in the map, such as one already erased after its
      // IN_IGNORED, are dropped.
      if (it == state.paths.end()) continue;
      watched = it->second;
      // IN_IGNORED means the kernel removed the watch: the mapping goes and no message is made.
      if (ev->mask & IN_IGNORED) {
        state.paths.erase(it);
        continue;
      }
    }
    // A watch on a single file reports no name: the change is the file itself.
    std::string path = ev->len > 0 ? posix_join(watched, ev->name) : watched;
    out.emplace_back(ChangeEvent{kind_of(ev->mask), {std::move(path)}});
  }
}

}  // namespace

ChangeReader::ChangeReader(std::shared_ptr<detail::WatchState> state) : state_(std::move(state)) {}

Received ChangeReader::receive_for(std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  detail::WatchState& state = *state_;
  Received got;
  auto failed = [&](std::string text) {
    got.messages.emplace_back(NotifierError{std::move(text)});
    // The rest of the wait is slept out, so a lasting fault costs one message per call; if the
    // watch is released meanwhile, the error still comes back, marked closed.
    got.status = sleep_until_released(state, deadline) ? ReceiveStatus::closed : ReceiveStatus::messages;
    return std::move(got);
  };
  for (;;) {
    if (state.released.load()) return {ReceiveStatus::closed, {}, true};
    pollfd fds[2] = {{state.inotify_fd.fd, POLLIN, 0}, {state.wake_fd.fd, POLLIN, 0}};
    int ready = ::poll(fds, 2, poll_ms(deadline - std::chrono::steady_clock::now()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return failed(last_os_error_text());
    }
    // The wake descriptor is checked first, so a release wins even when events are pending.
    if (fds[1].revents != 0) return {ReceiveStatus::closed, {}, true};
    if (ready == 0) return {ReceiveStatus::timeout, {}, true};
    if ((fds[0].revents & POLLIN) == 0) return failed("the change notifier's descriptor failed");
    break;
  }
  // Aligned so the records can be read in place through the cast in decode.
  alignas(inotify_event) char buffer[64 * 1024];
  got.status = ReceiveStatus::messages;
  got.drained = false;
  // got.drained stays false when all 16 reads return data, telling the caller more may be queued.
  for (int reads = 0; reads < kMaxReadsPerWait; ++reads) {
    ssize_t n = ::read(state.inotify_fd.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        got.drained = true;
        break;
      }
      return failed(last_os_error_text());
    }
    decode(state, buffer, n, got.messages);
  }
  // A read that decoded nothing, such as only IN_IGNORED records, is reported as a timeout.
  if (got.messages.empty() && got.drained) got.status = ReceiveStatus::timeout;
  return got;
}

Watcher::Watcher(std::shared_ptr<detail::WatchState> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<Watcher>, std::string> Watcher::create() {
  auto state = std::make_shared<detail::WatchState>();
  state->inotify_fd = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (state->inotify_fd.fd < 0) return std::unexpected(last_os_error_text());
  state->wake_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (state->wake_fd.fd < 0) return std::unexpected(last_os_error_text());
  return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

Watcher::~Watcher() {
  // The descriptors close with the last owner: the reader, once it has seen this.
  state_->released.store(true);
  std::uint64_t one = 1;
  while (::write(state_->wake_fd.fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

std::expected<void, std::string> Watcher::watch(const std::string& path) {
  // The lock is held across inotify_add_watch so that no record for the new descriptor is decoded
  // before its path is in the map.
  std::lock_guard lock(state_->paths_mutex);
  int wd = ::inotify_add_watch(state_->inotify_fd.fd, path.c_str(), kWatchMask);
  if (wd < 0) return std::unexpected(last_os_error_text());
  state_->paths[wd] = path;
  return {};
}

ChangeReader Watcher::reader() const { return ChangeReader(state_); }

}  // namespace velcor::platform
