#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace velcor {

// The default object keeps its keys in byte order, which is the order every answer needs.
using Json = nlohmann::json;

// Compact JSON text; bytes that are not UTF-8 become U+FFFD instead of throwing.
std::string to_compact_json(const Json& value);

// `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace velcor
