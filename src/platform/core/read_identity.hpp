#pragma once
// What a read saw of a file, kept per path, so that a rename can refuse a path
// that no longer names the bytes the caller read and judged. A rename of a path
// never read (or long forgotten) goes ahead unchecked.
// A caller may also name its read with a token of its own: a rename given that
// token compares with that very read, not with the path's latest one, and a
// token not known (never given, forgotten, its read failed) matches nothing.

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace velcor::platform {

// The failure text of a rename refused for that reason; the front-end matches it.
inline constexpr std::string_view kChangedSinceRead = "The file changed on disk since it was read";

// Paths remembered at most; the least recently read goes first.
inline constexpr std::size_t kReadIdentityLimit = 4096;
// Tokens remembered at most. The page forgets each token it stops holding and
// all of them go with the page, so this only bounds a caller that never
// forgets (the headless driver): ten times the 10,000 cards a window is meant
// to list, about 50 MB if it is ever reached.
inline constexpr std::size_t kReadTokenLimit = 100'000;

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  // False when the file changed while it was read: it then matches nothing.
  bool settled = true;
  // The SHA-256 of the bytes a read answered: a file touched since, whose
  // content is the same, is still what was read.
  std::optional<std::array<std::uint8_t, 32>> content_sha256;
};

[[nodiscard]] FileIdentity file_identity(const struct stat& st);

// Equal, and both settled.
[[nodiscard]] bool same_file_state(const FileIdentity& a, const FileIdentity& b);

// What the attributes of an open remote file say of it, each as far as the
// server sends it. Version 3 attributes carry no inode, no change time and
// the modification time in whole seconds: a file replaced by one of the same
// size, owner and mode within the same second looks the same.
struct RemoteIdentity {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> mtime;
  std::optional<std::uint32_t> permissions;  // with the file type bits
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  // False when the file changed while it was read: it then matches nothing.
  bool settled = true;
  // The SHA-256 of the bytes a read answered: what a rename compares when the
  // attributes cannot tell.
  std::optional<std::array<std::uint8_t, 32>> content_sha256;
};

// Every field sent on both sides and equal, and both settled: a field the
// server left out never matches, not even another left out.
[[nodiscard]] bool same_remote_state(const RemoteIdentity& a, const RemoteIdentity& b);
// Either unsettled, or a field sent on both sides differs: changed for certain.
[[nodiscard]] bool remote_state_differs(const RemoteIdentity& a, const RemoteIdentity& b);

// Nothing when `path` (links followed) still is the file `as_read` describes;
// kChangedSinceRead when it is another or changed; the system's text when
// nothing is there (as the rename would answer). A link whose target is gone
// has changed.
[[nodiscard]] std::expected<void, std::string> still_as_read(const std::string& path, const FileIdentity& as_read);

// What the read named by a token saw: the path as given, and nothing when the
// read failed. `settled` when the settle rule took its bytes: the writer was
// done with them then.
template <class Identity>
struct TokenRead {
  std::string path;
  std::optional<Identity> identity;
  bool settled = false;
};

template <class Identity>
inline constexpr std::size_t kStoreLimit = kReadIdentityLimit;
template <class Identity>
inline constexpr std::size_t kStoreLimit<TokenRead<Identity>> = kReadTokenLimit;

// Identities by the exact path (or token) text, bounded, safe to share between threads:
// the lock is held only while one entry is looked up or replaced. An entry may
// be owned by a page (a number from 1), and goes with it.
template <class Identity>
class ReadIdentityStore {
 public:
  explicit ReadIdentityStore(std::size_t limit = kStoreLimit<Identity>) : limit_(limit > 0 ? limit : 1) {}
  ReadIdentityStore(const ReadIdentityStore&) = delete;
  ReadIdentityStore& operator=(const ReadIdentityStore&) = delete;

  // Owned by nobody until `own`.
  void remember(const std::string& path, Identity identity) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(path); it != index_.end()) {
      it->second->identity = std::move(identity);
      it->second->owner = 0;
      recent_.splice(recent_.begin(), recent_, it->second);
      return;
    }
    recent_.push_front(Entry{path, std::move(identity), 0});
    index_.emplace(path, recent_.begin());
    if (recent_.size() > limit_) {
      index_.erase(recent_.back().key);
      recent_.pop_back();
    }
  }

  // Replaces the identity of an entry still there, keeping its place and owner.
  void update(const std::string& path, Identity identity) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(path); it != index_.end()) it->second->identity = std::move(identity);
  }

  void own(const std::string& path, std::uint64_t owner) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(path); it != index_.end()) it->second->owner = owner;
  }

  // Forgets every entry owned by a page numbered up to `owner`.
  void forget_owned_up_to(std::uint64_t owner) {
    std::lock_guard lock(mutex_);
    for (auto it = recent_.begin(); it != recent_.end();) {
      if (it->owner != 0 && it->owner <= owner) {
        index_.erase(it->key);
        it = recent_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void forget(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(path); it != index_.end()) {
      recent_.erase(it->second);
      index_.erase(it);
    }
  }

  [[nodiscard]] std::optional<Identity> find(const std::string& path) const {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(path); it != index_.end()) return it->second->identity;
    return std::nullopt;
  }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return recent_.size();
  }

 private:
  struct Entry {
    std::string key;
    Identity identity;
    std::uint64_t owner;  // 0: nobody
  };
  using Entries = std::list<Entry>;  // most recently read first
  mutable std::mutex mutex_;
  std::size_t limit_;
  Entries recent_;
  std::unordered_map<std::string, typename Entries::iterator> index_;
};

// The program's store for local paths, shared by read_file and rename_file.
[[nodiscard]] ReadIdentityStore<FileIdentity>& local_read_identities();
// The same for the reads given a token, by the token's text.
[[nodiscard]] ReadIdentityStore<TokenRead<FileIdentity>>& local_read_tokens();

}  // namespace velcor::platform
