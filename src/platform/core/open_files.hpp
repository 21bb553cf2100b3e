#pragma once
// The process's own limit of open files.

#include <sys/resource.h>

#include <expected>
#include <string>

namespace velcor::platform {

// Raises the soft limit of open files to the hard one: the usual desktop soft
// limit of 1,024 is within reach of any local user's connections. Gives the
// limit in force afterwards.
std::expected<rlim_t, std::string> raise_open_file_limit();

}  // namespace velcor::platform
