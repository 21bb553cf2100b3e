#pragma once
// The fixed address and the request body of `enhance_fields`.

#include <string>
#include <string_view>

namespace velcor::commands {

// The one address of the hosted chat-completions service.
inline constexpr std::string_view kAiServiceUrl = "https://api.groq.com/openai/v1/chat/completions";

// The request body: compact JSON, members in byte order of their keys.
std::string ai_request_body(const std::string& prompt);

}  // namespace velcor::commands
