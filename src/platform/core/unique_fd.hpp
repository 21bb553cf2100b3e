/*
 * Move-only holder in which -1 means empty. A move leaves the source at -1, and move-assignment
 * closes the held descriptor before taking the other.
 */
#pragma once
// Owns one file descriptor and closes it on scope exit.

#include <unistd.h>

#include <utility>

namespace velcor::platform {

struct UniqueFd {
  int fd = -1;

  UniqueFd() = default;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // Hands the descriptor back unclosed and leaves -1.
  int release() { return std::exchange(fd, -1); }
  void reset() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
};

}  // namespace velcor::platform
