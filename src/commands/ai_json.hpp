#pragma once
// Reading the service's reply and the object inside the model's text.

#include "lib/json.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace velcor::commands {

// Arrays and objects nest at most this deep, the outermost value counting as one.
inline constexpr std::size_t kMaxJsonNesting = 127;

// One JSON text: white space around the value only, at most kMaxJsonNesting
// levels, the last of repeated keys kept. The failure is the reader's description.
std::expected<Json, std::string> read_json_text(std::string_view text);

// The object from the first "{" to the last "}" of the model's text.
// "No JSON found in response", or "Failed to parse JSON from AI response: " and
// the reader's description.
std::expected<Json, std::string> extract_json_object(std::string_view content);

}  // namespace velcor::commands
