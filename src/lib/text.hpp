#pragma once
// Small byte-text helpers shared by the commands and the window layer.

#include <string>
#include <string_view>

namespace velcor {

// 'A'..'Z' to 'a'..'z'; every other byte (UTF-8 included) stays as it is.
[[nodiscard]] constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
[[nodiscard]] std::string ascii_lower(std::string_view text);

// `text` without its leading and trailing spaces and tabs.
[[nodiscard]] constexpr std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// '*' matches any run of bytes (also none), '?' exactly one byte; every other byte itself.
[[nodiscard]] bool wildcard_match(std::string_view pattern, std::string_view text);

// Whether `text` holds a NUL byte: such a path or name cannot reach the system intact.
[[nodiscard]] constexpr bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Whether `text` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF):
// only such names can be carried as text without loss.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

}  // namespace velcor
