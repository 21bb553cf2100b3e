// The memory bounds of the web process and of the page.

#include "platform/gtk/layer_parts.hpp"
#include "lib/json.hpp"

#include <string>

namespace velcor::gtk {

// WebKit's default takes the web process for pressed hard for memory from
// half of its limit (1.5 GB on a large machine) and then, at every check
// (30 s), collects its whole heap at once and throws its compiled code away:
// with heavy drawings under way that held the page for up to 17 s on two busy
// cores. The limit follows the memory there is; the hard pressure begins near
// it (on a large machine above the 2.5 GB the page's bounds aim at), the light
// one (caches let go of) stays at WebKit's third of the limit.
WebKitMemoryPressureSettings* web_memory_pressure(const platform::MemoryBounds& bounds) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, bounds.web_limit_mb);
  webkit_memory_pressure_settings_set_strict_threshold(settings, bounds.strict_threshold);
  return settings;
}

// The bounds the page draws and reads within, set before any of its scripts runs.
std::string memory_bounds_script(const platform::MemoryBounds& bounds) {
  const Json values{{"drawingsAtOnce", bounds.drawings_at_once},
                    {"drawingOperations", bounds.drawing_operations},
                    {"imagePixels", bounds.image_pixels},
                    {"largestFile", bounds.largest_file},
                    {"largestRemoteFile", bounds.largest_remote_file},
                    {"pageBytes", bounds.page_bytes},
                    {"rangedOpen", bounds.ranged_open},
                    {"usableBytes", bounds.usable_bytes},
                    {"webLimitMb", bounds.web_limit_mb}};
  return "Object.defineProperty(window,'__VELCOR_MEMORY__',{value:Object.freeze(" + to_compact_json(values) + ")});";
}

}  // namespace velcor::gtk
