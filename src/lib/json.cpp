#include "lib/json.hpp"

#include <array>
#include <cstring>

namespace velcor {

std::string to_compact_json(const Json& value) {
  if (value.is_binary()) return byte_array_json(value.get_binary());
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_valid_utf8(std::string_view text) {
  // The JSON writer's replacing mode is exactly the U+FFFD rule we want.
  std::string quoted = Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  return Json::parse(quoted).get<std::string>();
}

std::string byte_array_json(std::span<const std::uint8_t> bytes) {
  // Whole files cross the bridge this way: copy from a table, never format per byte.
  struct Entry {
    char text[4];  // digits then ','
    std::uint8_t length;
  };
  static const auto table = [] {
    std::array<Entry, 256> t{};
    for (int b = 0; b < 256; ++b) {
      std::string digits = std::to_string(b) + ",";
      std::memcpy(t[b].text, digits.data(), digits.size());
      t[b].length = static_cast<std::uint8_t>(digits.size());
    }
    return t;
  }();
  std::string out;
  out.resize(bytes.size() * 4 + 2);
  char* p = out.data();
  *p++ = '[';
  for (std::uint8_t b : bytes) {
    std::memcpy(p, table[b].text, 4);
    p += table[b].length;
  }
  if (!bytes.empty()) --p;  // the last ','
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

}  // namespace velcor
