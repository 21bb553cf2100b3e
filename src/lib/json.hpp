#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velcor {

// The default object keeps its keys in byte order, which is the order every answer needs.
using Json = nlohmann::json;

// Compact JSON text; bytes that are not UTF-8 become U+FFFD instead of throwing.
// A binary value is written as the JSON array of its byte values.
[[nodiscard]] std::string to_compact_json(const Json& value);

// "[37,80,68,70]": one decimal number per byte, without blanks.
[[nodiscard]] std::string byte_array_json(std::span<const std::uint8_t> bytes);

// How the argument and cache readers name a value they did not expect:
// "null", "integer `5`", "string \"x\"", "sequence", "map", ...
[[nodiscard]] std::string describe_json_value(const Json& value);
// "invalid type: FOUND, expected WHAT".
[[nodiscard]] std::string invalid_type_text(const Json& value, std::string_view expected);

// Objects and arrays in a call's arguments nest at most this deep (the argument
// object itself counting as one): every later walk or copy of a value recurses.
inline constexpr std::size_t kMaxCallNesting = 512;

// Parses one JSON text whose nesting is bounded by `max_depth`, without recursion.
// A NUL byte anywhere is refused (the parser would take it as the end of input).
// Blanks may stand around the value. The refusal says what is wrong and where.
[[nodiscard]] std::expected<Json, std::string> parse_bounded_json(std::string_view text,
                                                                  std::size_t max_depth = kMaxCallNesting);

// `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view text);

}  // namespace velcor
