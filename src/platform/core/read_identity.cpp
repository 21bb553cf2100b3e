/*
 * Turns stat results into FileIdentity values, compares local and remote identities, and checks
 * that a path still matches a read. It also decides from gathered facts whether a rename may go
 * ahead, and holds the process-wide stores of reads by path and by token.
 */
#include "platform/core/read_identity.hpp"

#include "platform/core/os_error.hpp"
#include "platform/core/settle.hpp"

#include <cerrno>

namespace velcor::platform {

namespace {

std::int64_t nanoseconds(const timespec& t) {
  // Seconds and nanoseconds are folded into one count: 2 s and 5 ns give 2,000,000,005.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

}  // namespace

FileIdentity file_identity(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  // A negative size from stat is taken as 0.
  id.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  id.mtime_ns = nanoseconds(st.st_mtim);
  id.ctime_ns = nanoseconds(st.st_ctim);
  return id;
}

bool same_file_state(const FileIdentity& a, const FileIdentity& b) {
  // An unsettled identity matches nothing, not even itself.
  return a.settled && b.settled && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

namespace {

template <class T>
bool both_sent_and_equal(const std::optional<T>& a, const std::optional<T>& b) {
  return a && b && *a == *b;
}

template <class T>
bool both_sent_and_differ(const std::optional<T>& a, const std::optional<T>& b) {
  return a && b && *a != *b;
}

}  // namespace

// A field missing on either side is neither equal nor different. So with one side lacking mtime
// and every other field equal, both this and remote_state_differs answer false.
bool same_remote_state(const RemoteIdentity& a, const RemoteIdentity& b) {
  return a.settled && b.settled && both_sent_and_equal(a.size, b.size) && both_sent_and_equal(a.mtime, b.mtime) &&
         both_sent_and_equal(a.permissions, b.permissions) && both_sent_and_equal(a.uid, b.uid) &&
         both_sent_and_equal(a.gid, b.gid);
}

bool remote_state_differs(const RemoteIdentity& a, const RemoteIdentity& b) {
  return !a.settled || !b.settled || both_sent_and_differ(a.size, b.size) || both_sent_and_differ(a.mtime, b.mtime) ||
         both_sent_and_differ(a.permissions, b.permissions) || both_sent_and_differ(a.uid, b.uid) ||
         both_sent_and_differ(a.gid, b.gid);
}

std::expected<struct stat, std::string> stat_as_read(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is saved before lstat, which may overwrite it.
    const int err = errno;
    struct stat link{};
    // stat failed but lstat did not: the path is a link whose target is gone.
    if (::lstat(path.c_str(), &link) == 0) return std::unexpected(std::string(kChangedSinceRead));
    return std::unexpected(os_error_text(err));
  }
  return st;
}

std::expected<void, std::string> still_as_read(const std::string& path, const FileIdentity& as_read) {
  auto st = stat_as_read(path);
  if (!st) return std::unexpected(std::move(st.error()));
  if (!same_file_state(as_read, file_identity(*st))) return std::unexpected(std::string(kChangedSinceRead));
  return {};
}

RenameVerdict rename_verdict(const RenameFacts& f) {
  // The order matters. A size difference decides first. Without the state vouching, only a
  // same_content of true passes. Settled bytes then rename, and unsettled ones must look whole
  // with no writer known to hold the file.
  if (f.size_differs) return RenameVerdict::changed;
  if (!f.state_vouches && f.same_content != true) return RenameVerdict::changed;
  if (f.settled) return RenameVerdict::rename;
  // Bytes never judged final: a writer may only have paused.
  if (!f.whole || f.writer == true) return RenameVerdict::may_still_be_written;
  return RenameVerdict::rename;
}

// Content is worth comparing only in the case that the second step of rename_verdict decides.
bool rename_needs_content(const RenameFacts& f) { return !f.size_differs && !f.state_vouches; }

bool rename_needs_look(const RenameFacts& f) { return !f.settled; }

std::string_view rename_refusal(RenameVerdict verdict) {
  switch (verdict) {
    case RenameVerdict::changed: return kChangedSinceRead;
    case RenameVerdict::may_still_be_written: return kMayStillBeWritten;
    case RenameVerdict::rename: break;
  }
  return {};
}

ReadIdentityStore<FileIdentity>& local_read_identities() {
  // Never destroyed: a blocking job may still use it while the program exits.
  static auto* store = new ReadIdentityStore<FileIdentity>();
  return *store;
}

ReadIdentityStore<TokenRead<FileIdentity>>& local_read_tokens() {
  // Left alive for the same reason as the store above.
  static auto* store = new ReadIdentityStore<TokenRead<FileIdentity>>();
  return *store;
}

}  // namespace velcor::platform
