/*
 * Reads the user's configuration folder from GLib and the working directory from getcwd, with
 * nullopt for an empty or failed answer.
 */
#include "platform/core/folders.hpp"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velcor::platform {

std::optional<std::string> user_config_dir() {
  const gchar* dir = g_get_user_config_dir();
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::string(dir);
}

std::optional<std::string> current_dir() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    // Only ERANGE, a buffer too short, retries: 4096 bytes doubles to 8192, and so on until the
    // path fits.
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace velcor::platform
