#include "commands/ai_json.hpp"

namespace velcor::commands {
namespace {

struct TooDeep {};

// The reader's own words without its "[json.exception.parse_error.101] " tag.
std::string describe(const Json::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// Where the bracket that opens level kMaxJsonNesting + 1 stands, as the reader counts
// lines and columns. Only called once the reader got there, so the text before it
// is valid JSON and strings can be told apart by their quotes.
std::string too_deep_text(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  std::size_t line = 1;
  std::size_t column = 0;
  for (char c : text) {
    ++column;
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonNesting) break;
    } else if (c == '}' || c == ']') {
      --depth;
    }
    if (c == '\n') {
      ++line;
      column = 0;
    }
  }
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": nesting deeper than " + std::to_string(kMaxJsonNesting) + " levels";
}

}  // namespace

std::expected<Json, std::string> read_json_text(std::string_view text) {
  // The depth given is the number of enclosing arrays and objects.
  auto bound = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonNesting) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), bound, true, false);
  } catch (const TooDeep&) {
    return std::unexpected(too_deep_text(text));
  } catch (const Json::exception& e) {
    return std::unexpected(describe(e));
  }
}

std::expected<Json, std::string> extract_json_object(std::string_view content) {
  constexpr std::string_view kNotFound = "No JSON found in response";
  auto start = content.find('{');
  if (start == std::string_view::npos) return std::unexpected(std::string(kNotFound));
  auto end = content.rfind('}');
  if (end == std::string_view::npos || end < start) return std::unexpected(std::string(kNotFound));
  auto parsed = read_json_text(content.substr(start, end - start + 1));
  if (!parsed) return std::unexpected("Failed to parse JSON from AI response: " + parsed.error());
  return parsed;
}

}  // namespace velcor::commands
