#pragma once
// The learned field cache and its two JSON forms.

#include "lib/json.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velcor::commands {

struct FieldBucket {
  std::unordered_map<std::string, std::string> canonical;   // normalised value -> value as first seen
  std::unordered_map<std::string, std::string> variations;  // normalised variant -> key of `canonical`
};

struct FieldCache {
  std::unordered_map<std::string, FieldBucket> fields;
  std::optional<Json> field_patterns;  // the front-end's, carried untouched; none when absent or null
};

// The file's text. Messages name line and column, e.g.
// "missing field `fields` at line 1 column 2".
[[nodiscard]] std::expected<FieldCache, std::string> field_cache_from_text(std::string_view text);

// The `cache` argument. Same rules and messages, without positions.
[[nodiscard]] std::expected<FieldCache, std::string> field_cache_from_json(const Json& value);

// The answer of read_field_cache: members ordered by key.
[[nodiscard]] Json to_json(const FieldCache& cache);

// The file's form: two-space indent, UTF-8, no line break after the final "}".
[[nodiscard]] std::string to_indented_text(const FieldCache& cache);

}  // namespace velcor::commands
