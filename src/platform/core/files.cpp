#include "platform/core/files.hpp"

#include "platform/core/os_error.hpp"
#include "platform/core/paths.hpp"
#include "platform/core/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return os_failure();
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return os_failure();
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory");
  } catch (const std::length_error&) {
    return std::unexpected("out of memory");
  }
  // A file still being written may grow or shrink under us: read to the end we find.
  std::size_t used = 0;
  std::uint8_t chunk[65536];
  for (;;) {
    bool into_bytes = used < bytes.size();
    std::uint8_t* target = into_bytes ? bytes.data() + used : chunk;
    std::size_t room = into_bytes ? bytes.size() - used : sizeof chunk;
    ssize_t n = ::read(file.fd, target, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    if (n == 0) break;
    if (!into_bytes) {
      try {
        bytes.insert(bytes.end(), chunk, chunk + n);
      } catch (const std::bad_alloc&) {
        return std::unexpected("out of memory");
      }
    }
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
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

std::expected<void, std::string> replace_file(const std::string& path, std::string_view content) {
  static std::atomic<unsigned> counter{0};
  std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  mode_t mode = 0666;
  struct stat old{};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;

  UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (file.fd < 0) return os_failure();
  auto fail = [&temp](int err) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(err));
  };
  if (!write_all(file.fd, content)) return fail(errno);
  if (::fsync(file.fd) != 0) return fail(errno);
  if (::close(file.release()) != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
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
