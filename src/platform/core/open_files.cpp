/*
 * Raises the soft open-file limit to the hard one, returning the limit in force or the system's
 * error text.
 */
#include "platform/core/open_files.hpp"

#include "platform/core/os_error.hpp"

namespace velcor::platform {

std::expected<rlim_t, std::string> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(last_os_error_text());
  // Already at the hard limit: no setrlimit call is needed.
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return std::unexpected(last_os_error_text());
  return raised.rlim_cur;
}

}  // namespace velcor::platform
