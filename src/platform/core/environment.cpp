/*
 * Guards the process environment with one shared mutex, made on first use. read_environment takes
 * it shared, while set_environment_if_unreadable_locked expects its caller to hold it exclusively.
 * A value counts as readable only when it is well-formed UTF-8.
 */
#include "platform/core/environment.hpp"

#include <cstdlib>
#include <mutex>

namespace velcor::platform {

std::shared_mutex& environment_lock() {
  static std::shared_mutex lock;
  return lock;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0, C1 and F5 up are refused. E0, ED, F0 and F4 narrow the first continuation byte, which
    // rules out overlong forms, surrogates and values above U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Fewer than `extra` bytes follow the lead, so the sequence is cut off.
    if (n - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return false;
    }
    i += extra + 1;
  }
  return true;
}

namespace {

std::optional<std::string> read_locked(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> read_environment(const std::string& name) {
  std::shared_lock lock(environment_lock());
  return read_locked(name);
}

void set_environment_if_unreadable_locked(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
      value.find('\0') != std::string::npos) {
    return;
  }
  // A readable value stays; an unset or non-UTF-8 one is overwritten.
  if (read_locked(name)) return;
  ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace velcor::platform
