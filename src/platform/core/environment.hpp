#pragma once
// The process environment behind one lock. Loading a `.env` file writes it
// while other threads (the HTTP client's proxy look-up among them) read it, and
// setenv may move the table under a concurrent getenv.

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace velcor::platform {

// Held shared by every reader of the environment, exclusively by its writers.
std::shared_mutex& environment_lock();

// The value of `name` when it is set and valid UTF-8; nullopt otherwise.
std::optional<std::string> read_environment(const std::string& name);

// Sets `name` to `value` unless it already holds a readable (UTF-8) value.
// Names or values that the environment cannot hold (a "=" or NUL in the name,
// a NUL in the value) are left out. Call with environment_lock() held exclusively.
void set_environment_if_unreadable_locked(const std::string& name, const std::string& value);

bool is_valid_utf8(std::string_view text);

}  // namespace velcor::platform
