#include "platform/core/write_closes.hpp"

#include <ctime>

namespace velcor::platform {

namespace {

struct CloseNote {
  bool closed = false;
  std::int64_t at_ns = 0;  // on the file times' clock
};

ReadIdentityStore<CloseNote>& notes() {
  // Never destroyed: a worker may still note while the program exits.
  static auto* store = new ReadIdentityStore<CloseNote>();
  return *store;
}

std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

void note_file_changed(const std::string& path) { notes().remember(path, CloseNote{false, now_ns()}); }

void note_writer_closed(const std::string& path) { notes().remember(path, CloseNote{true, now_ns()}); }

bool closed_since_change(const std::string& path, const FileIdentity& now) {
  auto note = notes().find(path);
  // File times come from a clock that lags the fine one: a write before the
  // close never shows a later time than the close.
  return note && note->closed && note->at_ns >= now.mtime_ns;
}

}  // namespace velcor::platform
