#pragma once
// Operating-system error texts in one form: the system's message, then the code.

#include <string>

namespace velcor::platform {

// "No such file or directory (os error 2)"
[[nodiscard]] std::string os_error_text(int code);

// The text for the current errno.
[[nodiscard]] std::string last_os_error_text();

}  // namespace velcor::platform
