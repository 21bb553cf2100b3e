#pragma once
// Status lines by the registered HTTP status codes.

#include <string>
#include <string_view>

namespace velcor::platform {

// The registered reason phrase of `code`, or an empty view for a code without one.
std::string_view reason_phrase(long code);

// "401 Unauthorized"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(long code);

}  // namespace velcor::platform
