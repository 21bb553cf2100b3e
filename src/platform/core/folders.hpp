#pragma once
// Where per-user application data lives.

#include <optional>
#include <string>

namespace velcor::platform {

// The user's configuration folder (honours XDG_CONFIG_HOME); nullopt when unknown.
// GLib reads the environment once per process.
[[nodiscard]] std::optional<std::string> user_config_dir();

// The process's working directory; nullopt when it cannot be read.
[[nodiscard]] std::optional<std::string> current_dir();

}  // namespace velcor::platform
