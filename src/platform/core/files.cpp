#include "platform/core/files.hpp"

#include "platform/core/digest.hpp"
#include "platform/core/memory_bounds.hpp"
#include "platform/core/os_error.hpp"
#include "platform/core/paths.hpp"
#include "platform/core/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <new>
#include <strings.h>

namespace velcor::platform {
namespace {

std::unexpected<std::string> os_failure() { return std::unexpected(last_os_error_text()); }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string folder_of(const std::string& path) {
  auto parent = path_parent(path);
  return parent && !parent->empty() ? *parent : std::string(".");
}

// Same file under two names that differ only in ASCII letter case.
bool is_case_only_rename(const std::string& from, const std::string& to) {
  struct stat a{}, b{};
  if (::lstat(from.c_str(), &a) != 0 || ::lstat(to.c_str(), &b) != 0) return false;
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return false;
  auto pf = path_parent(from), pt = path_parent(to);
  if (!pf || !pt || !same_path(*pf, *pt)) return false;
  std::string_view nf = file_name(from), nt = file_name(to);
  return nf != nt && nf.size() == nt.size() && ::strncasecmp(nf.data(), nt.data(), nf.size()) == 0;
}

std::atomic<void (*)(const std::string&)> read_pause{nullptr};

}  // namespace

void set_read_pause_for_testing(void (*pause)(const std::string& path)) { read_pause = pause; }

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::string& path) {
  auto read = read_file_and_identity(path);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->bytes);
}

std::expected<FileRead, std::string> read_file_and_identity(const std::string& path, std::uint64_t largest) {
  auto file = open_for_read(path, largest);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_opened(*file);
}

std::expected<OpenedFile, std::string> open_for_read(const std::string& path, std::uint64_t largest) {
  // Opened without blocking, then checked: a FIFO without a writer must not
  // hold the job, and a device such as /dev/zero has no end to read to.
  OpenedFile file{path, UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)), {}};
  if (file.fd.fd < 0) return os_failure();
  struct stat st{};
  if (::fstat(file.fd.fd, &st) != 0) return os_failure();
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFile));
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > largest) {
    return std::unexpected(too_large_text(static_cast<std::uint64_t>(st.st_size)));
  }
  if (int flags = ::fcntl(file.fd.fd, F_GETFL); flags < 0 || ::fcntl(file.fd.fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return os_failure();
  }
  file.identity = file_identity(st);
  return file;
}

namespace {

// Reads are made in pieces of this size: a whole read's buffer grows by one
// at a time, a streamed read holds only one.
constexpr std::size_t kReadPiece = 1u << 20;

// Up to `length` bytes at `offset` into `into`; fewer at the end of the file.
std::expected<std::size_t, std::string> read_at(int fd, std::uint8_t* into, std::size_t length, std::uint64_t offset) {
  std::size_t used = 0;
  while (used < length) {
    ssize_t n = ::pread(fd, into + used, length - used, static_cast<off_t>(offset + used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return used;
}

// Changed while it was read: what was read may mix old and new bytes.
void note_change_while_read(const OpenedFile& file, std::uint64_t used, FileIdentity& identity) {
  if (used != file.identity.size || !unchanged_since_open(file)) identity.settled = false;
}

}  // namespace

bool unchanged_since_open(const OpenedFile& file) {
  struct stat now{};
  return ::fstat(file.fd.fd, &now) == 0 && same_file_state(file.identity, file_identity(now));
}

namespace {

// Appends up to `count` bytes from `offset`, piece by piece; fewer at the end of the file.
std::expected<void, std::string> append_read(int fd, std::uint64_t offset, std::uint64_t count,
                                             std::vector<std::uint8_t>& bytes) {
  for (std::uint64_t done = 0; done < count;) {
    const std::size_t at = bytes.size();
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, count - done));
    bytes.resize(at + piece);
    auto got = read_at(fd, bytes.data() + at, piece, offset + done);
    if (!got) return std::unexpected(std::move(got.error()));
    bytes.resize(at + *got);
    if (*got < piece) break;
    done += piece;
  }
  return {};
}

// Room for `count` bytes, as address space only until they are read.
std::expected<std::vector<std::uint8_t>, std::string> room_for(std::uint64_t count) {
  std::vector<std::uint8_t> bytes;
  try {
    if (count > bytes.max_size()) return std::unexpected("out of memory");
    bytes.reserve(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory");
  } catch (const std::length_error&) {
    return std::unexpected("out of memory");
  }
  return bytes;
}

}  // namespace

std::expected<FileRead, std::string> read_opened(const OpenedFile& file) {
  if (auto pause = read_pause.load()) pause(file.path);
  auto bytes = room_for(file.identity.size);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A file still being written may shrink under us, or keep growing for as
  // long as it is read: no further than its size at the open.
  if (auto read = append_read(file.fd.fd, 0, file.identity.size, *bytes); !read) {
    return std::unexpected(std::move(read.error()));
  }
  FileRead out;
  out.identity = file.identity;
  note_change_while_read(file, bytes->size(), out.identity);
  out.bytes = std::move(*bytes);
  return out;
}

std::expected<StreamedRead, std::string> digest_opened(const OpenedFile& file, const FileSample* sample) {
  if (auto pause = read_pause.load()) pause(file.path);
  const std::uint64_t size = file.identity.size;
  Sha256Stream digest;
  StreamedRead out;
  out.as_sample = !sample || sample->size == size;
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, size)));
  std::uint64_t used = 0;
  while (used < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - used));
    auto got = read_at(file.fd.fd, piece.data(), want, used);
    if (!got) return std::unexpected(std::move(got.error()));
    const std::span<const std::uint8_t> read(piece.data(), *got);
    digest.add(read);
    if (sample && out.as_sample) out.as_sample = sample_matches_at(*sample, used, read);
    used += *got;
    if (*got < want) break;
  }
  out.identity = file.identity;
  out.identity.content_sha256 = digest.finish();
  note_change_while_read(file, used, out.identity);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> read_opened_range(const OpenedFile& file, std::uint64_t offset,
                                                                        std::uint64_t length) {
  const std::uint64_t size = file.identity.size;
  const std::uint64_t from = std::min(offset, size);
  const std::uint64_t count = std::min(length, size - from);
  if (auto pause = read_pause.load()) pause(file.path);
  auto bytes = room_for(count);
  if (!bytes) return bytes;
  if (auto read = append_read(file.fd.fd, from, count, *bytes); !read) return std::unexpected(std::move(read.error()));
  return bytes;
}

namespace {

std::expected<std::vector<std::uint8_t>, std::string> read_range(int fd, const ByteRange& range) {
  std::vector<std::uint8_t> bytes(range.length);
  auto got = read_at(fd, bytes.data(), bytes.size(), range.offset);
  if (!got) return std::unexpected(std::move(got.error()));
  bytes.resize(*got);  // shrunk meanwhile: the next look sees it
  return bytes;
}

// True while another descriptor holds the file open for writing.
std::optional<bool> held_for_writing(int fd) {
  // A lease broken while we hold it signals us; SIGIO would end the process,
  // SIGURG is ignored unless handled. It is held only for the two calls anyway.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return std::nullopt;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  if (errno == EAGAIN) return true;
  return std::nullopt;
}

}  // namespace

std::expected<FileLook, LookFailure> look_at_file(const std::string& path, std::uint64_t largest) {
  auto failed = [](std::string text, bool fatal = false) {
    return std::unexpected(LookFailure{std::move(text), fatal});
  };
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.fd < 0) return failed(last_os_error_text());
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return failed(last_os_error_text());
  if (S_ISDIR(st.st_mode)) return failed(os_error_text(EISDIR), true);
  if (!S_ISREG(st.st_mode)) return failed(std::string(kNotRegularFile), true);
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > largest) {
    return failed(too_large_text(static_cast<std::uint64_t>(st.st_size)), true);
  }
  FileLook look;
  look.identity = file_identity(st);
  look.sample.size = look.identity.size;
  auto take = [&](const ByteRange& range) -> std::expected<void, std::string> {
    auto bytes = read_range(file.fd, range);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    look.sample.pieces.push_back({range.offset, std::move(*bytes)});
    return {};
  };
  for (const auto& range : look_ranges(look.sample.size)) {
    if (auto got = take(range); !got) return failed(std::move(got.error()));
  }
  if (auto range = offset_range(look.sample)) {
    if (auto got = take(*range); !got) return failed(std::move(got.error()));
  }
  look.whole = looks_whole(look.sample);
  look.writer = held_for_writing(file.fd);
  return look;
}

bool same_look(const FileLook& a, const FileLook& b) {
  return same_file_state(a.identity, b.identity) && a.sample == b.sample;
}

std::expected<void, std::string> rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EEXIST && is_case_only_rename(from, to)) {
    // A case-folding file system sees the new spelling as the file itself.
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return os_failure();
  }
  if (err == EINVAL || err == ENOSYS) {
    // The file system cannot refuse for us: check first, then move.
    struct stat st{};
    if (::lstat(to.c_str(), &st) == 0) return std::unexpected(os_error_text(EEXIST));
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return os_failure();
  }
  return std::unexpected(os_error_text(err));
}

namespace {

// "NAME.tmp-PID-RANDOM": the random part keeps a fresh name from meeting any leftover.
std::string temporary_name(const std::string& path) {
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != sizeof random) {
    static std::atomic<std::uint64_t> counter{0};
    random = (static_cast<std::uint64_t>(::time(nullptr)) << 20) ^ counter++;
  }
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random));
  return path + ".tmp-" + std::to_string(::getpid()) + "-" + suffix;
}

// A writer holds an exclusive lock on its temporary file until it ends, so a
// temporary that can be locked belongs to a writer that died: remove it.
void remove_dead_temporaries(const std::string& path) {
  const std::string folder = folder_of(path);
  const std::string prefix = std::string(file_name(path)) + ".tmp-";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    const std::string leftover = posix_join(folder, name);
    UniqueFd fd(::open(leftover.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.fd < 0) continue;
    struct stat held{}, named{};
    if (::fstat(fd.fd, &held) != 0 || !S_ISREG(held.st_mode)) continue;
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) continue;  // its writer is still at work
    if (::lstat(leftover.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      ::unlink(leftover.c_str());
    }
  }
  ::closedir(dir);
}

// A locked temporary with a fresh name in the folder of `path`. Preferably
// nameless while it is written (O_TMPFILE): a writer killed then leaves nothing.
struct Temporary {
  UniqueFd fd;
  std::string name;   // empty while the file has no name yet
};

std::expected<Temporary, std::string> open_temporary(const std::string& path, mode_t mode) {
  Temporary temp;
  // Naming it later goes through /proc (linking by descriptor alone needs a privilege).
  if (::access("/proc/self/fd", X_OK) == 0) {
    temp.fd = UniqueFd(::open(folder_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  }
  if (temp.fd.fd >= 0) {
    if (::flock(temp.fd.fd, LOCK_EX) != 0) return os_failure();
    return temp;
  }
  for (int attempt = 0;; ++attempt) {
    temp.name = temporary_name(path);
    temp.fd = UniqueFd(::open(temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (temp.fd.fd >= 0) break;
    if (errno != EEXIST || attempt == 8) return os_failure();
  }
  if (::flock(temp.fd.fd, LOCK_EX) != 0) {
    int err = errno;
    ::unlink(temp.name.c_str());
    return std::unexpected(os_error_text(err));
  }
  return temp;
}

// Gives a nameless temporary its fresh name (the lock stays with the open file).
std::expected<void, std::string> name_temporary(Temporary& temp, const std::string& path) {
  if (!temp.name.empty()) return {};
  const std::string self = "/proc/self/fd/" + std::to_string(temp.fd.fd);
  for (int attempt = 0;; ++attempt) {
    std::string name = temporary_name(path);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temp.name = std::move(name);
      return {};
    }
    if (errno != EEXIST || attempt == 8) return os_failure();
  }
}

}  // namespace

std::expected<void, std::string> replace_file(const std::string& path, std::string_view content) {
  remove_dead_temporaries(path);
  mode_t mode = 0666;
  struct stat old{};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;

  auto opened = open_temporary(path, mode);
  if (!opened) return std::unexpected(opened.error());
  Temporary& temp = *opened;
  auto fail = [&temp](int err) -> std::expected<void, std::string> {
    if (!temp.name.empty()) ::unlink(temp.name.c_str());
    return std::unexpected(os_error_text(err));
  };
  if (!write_all(temp.fd.fd, content)) return fail(errno);
  if (::fsync(temp.fd.fd) != 0) return fail(errno);
  if (auto named = name_temporary(temp, path); !named) return named;
  if (::rename(temp.name.c_str(), path.c_str()) != 0) return fail(errno);
  temp.fd.reset();  // the lock goes only now: a sweeper never sees a live temporary unlocked
  // Make the new name itself durable; a failure here no longer risks the content.
  UniqueFd folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd >= 0) ::fsync(folder.fd);
  return {};
}

std::expected<void, std::string> create_directories(const std::string& path) {
  if (path.empty()) return std::unexpected(os_error_text(ENOENT));
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  struct stat st{};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (err == ENOENT) {
    auto parent = path_parent(path);
    if (parent && !parent->empty()) {
      auto made = create_directories(*parent);
      if (!made) return made;
      if (::mkdir(path.c_str(), 0777) == 0) return {};
      err = errno;
      if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    }
  }
  return std::unexpected(os_error_text(err));
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace velcor::platform
