#include "lib/json.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace velcor {

std::string to_compact_json(const Json& value) {
  if (value.is_binary()) return byte_array_json(value.get_binary());
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<Json, std::string> parse_bounded_json(std::string_view text, std::size_t max_depth) {
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected("a NUL byte at offset " + std::to_string(nul) + " is not JSON");
  }
  struct TooDeep {};
  // The parser builds the value without recursion; the callback only stops it
  // at the first level too deep, before that level is built.
  auto bound = [max_depth](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= max_depth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return Json::parse(text, bound);
  } catch (const TooDeep&) {
    return std::unexpected("objects and arrays nest deeper than " + std::to_string(max_depth) + " levels");
  } catch (const Json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ...": the bracketed tag says nothing to a reader.
    // A number out of range ("out_of_range.406") is a fault of the text too.
    std::string_view what = e.what();
    if (auto tag_end = what.find("] "); what.starts_with("[") && tag_end != std::string_view::npos) {
      what.remove_prefix(tag_end + 2);
    }
    return std::unexpected(std::string(what));
  }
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
  // Room for the longest form, never zero-filled: only the pages written are touched,
  // and a 10 MB file gives up to 40 MB of text.
  out.resize_and_overwrite(bytes.size() * 4 + 2, [&](char* data, std::size_t) {
    char* p = data;
    *p++ = '[';
    std::size_t i = 0;
    // The 4-byte copy may write past an entry's length; the next entry overwrites it.
    for (; i + 1 < bytes.size(); ++i) {
      const Entry& e = table[bytes[i]];
      std::memcpy(p, e.text, 4);
      p += e.length;
    }
    if (!bytes.empty()) {
      const Entry& e = table[bytes[i]];
      std::memcpy(p, e.text, static_cast<std::size_t>(e.length - 1));
      p += e.length - 1;
    }
    *p++ = ']';
    return static_cast<std::size_t>(p - data);
  });
  return out;
}

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + to_compact_json(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unsupported value";
  }
}

std::string invalid_type_text(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

}  // namespace velcor
