/*
 * Parses JSON text under the nesting bound, and cuts the span from the first "{" to the last "}"
 * out of a model's reply before parsing that span.
 */
#include "commands/ai_json.hpp"

namespace velcor::commands {

std::expected<Json, std::string> read_json_text(std::string_view text) {
  return parse_bounded_json(text, kMaxJsonNesting);
}

std::expected<Json, std::string> extract_json_object(std::string_view content) {
  constexpr std::string_view kNotFound = "No JSON found in response";
  auto start = content.find('{');
  if (start == std::string_view::npos) return std::unexpected(std::string(kNotFound));
  auto end = content.rfind('}');
  // The test end < start catches text like "} {", where the only "}" comes before the "{".
  if (end == std::string_view::npos || end < start) return std::unexpected(std::string(kNotFound));
  auto parsed = read_json_text(content.substr(start, end - start + 1));
  if (!parsed) return std::unexpected("Failed to parse JSON from AI response: " + parsed.error());
  return parsed;
}

}  // namespace velcor::commands
