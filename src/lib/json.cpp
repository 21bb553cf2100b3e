#include "lib/json.hpp"

namespace velcor {

std::string to_compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_valid_utf8(std::string_view text) {
  // The JSON writer's replacing mode is exactly the U+FFFD rule we want.
  std::string quoted = Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  return Json::parse(quoted).get<std::string>();
}

}  // namespace velcor
