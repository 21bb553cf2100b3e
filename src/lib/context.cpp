// The build-time application context: constants turned into one value at start-up.

#include "lib/context.hpp"

#include "lib/text.hpp"

#include <charconv>
#include <stdexcept>

namespace velcor {
namespace {

// ---- window icon -------------------------------------------------------------

// A sheet of paper with a folded corner and a few lines of text, drawn once at compile time.
constexpr std::array<std::uint8_t, WindowIcon::kSize * WindowIcon::kSize * 4> draw_window_icon() {
  // Pixels left untouched stay all zero, alpha included, so everything outside the sheet is
  // transparent; each drawn pixel is written with full alpha by put.
  constexpr int n = WindowIcon::kSize;
  std::array<std::uint8_t, n * n * 4> px{};
  auto put = [&px](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const int i = (y * n + x) * 4;
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
    px[i + 3] = 255;
  };
  // The sheet spans columns 6 to 25 and rows 2 to 29; the fold cuts a diagonal of 7 pixels off the
  // top right corner.
  constexpr int left = 6, right = 25, top = 2, bottom = 29, fold = 7;
  for (int y = top; y <= bottom; ++y) {
    for (int x = left; x <= right; ++x) {
      // The diagonal runs from (18, 2) to (25, 9): at y = 2, x = 19 gives 1 and is skipped, while
      // at y = 9, x = 25 gives 0 and lands on the edge.
      const int into_fold = x - (right - fold) - (y - top);  // > 0: the cut-off corner
      if (into_fold > 0) continue;
      // Pixels on the diagonal itself (into_fold == 0) are outlined like the border, so the cut
      // corner gets a drawn edge.
      const bool edge = x == left || y == bottom || y == top || x == right || into_fold == 0;
      if (edge) {
        put(x, y, 0x2b, 0x3a, 0x55);
      } else if (x > right - fold && y < top + fold && x - (right - fold) > 0) {
        put(x, y, 0xc9, 0xd3, 0xe3);  // the folded-over flap
      } else {
        put(x, y, 0xff, 0xff, 0xff);
      }
    }
  }
  // Text lines; the first one short, as a heading.
  for (int line = 0; line < 6; ++line) {
    const int y = 12 + line * 3;
    const int end = line == 0 ? 15 : (line % 3 == 2 ? 19 : 22);
    for (int x = 9; x <= end; ++x) put(x, y, 0x3d, 0x7e, 0xd8);
  }
  return px;
}

constexpr auto kWindowIconPixels = draw_window_icon();
// 32 by 32 pixels by 4 channels gives 4096 bytes, matching the span WindowIcon expects.
static_assert(kWindowIconPixels.size() == 4096);

// ---- settings ------------------------------------------------------------------

SemVer parse_version(std::string_view text) {
  SemVer version;
  // The three fields are filled in order through this table, so one loop reads all three numbers.
  unsigned* parts[] = {&version.major, &version.minor, &version.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  // Exactly three dot-separated decimal numbers are accepted: "1.0.0" gives 1, 0, 0; "1.0" throws
  // because a dot is missing; "1.0.0-beta" throws at the trailing text; a sign or a value too
  // large for unsigned also throws.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') throw std::invalid_argument("bad version text");
      ++p;
    }
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc{} || next == p) throw std::invalid_argument("bad version text");
    p = next;
  }
  if (p != end) throw std::invalid_argument("bad version text");
  return version;
}

// ---- permissions -------------------------------------------------------------

struct GrantGroup {
  std::string_view group;
  std::vector<std::string_view> commands;
};

// The framework's default core set (nine groups), then the plugins' grants.
const std::vector<GrantGroup>& grant_groups() {
  static const std::vector<GrantGroup> groups = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "framework_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
      {"dialog", {"message", "open", "save"}},
      {"fs",
       {"exists", "mkdir", "open", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "rename", "scope-app-index", "scope-app-recursive", "write", "write_file"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
  };
  return groups;
}

// Granted through two permission sets each, so they resolve to two identical entries.
bool granted_twice(std::string_view key) {
  return key == "plugin:dialog|open" || key == "plugin:fs|mkdir" || key == "plugin:fs|read_dir" ||
         key == "plugin:fs|read_file";
}

PermissionAuthority build_permissions() {
  PermissionAuthority authority;
  // Every grant allows only local-origin pages in the window labelled "main".
  const GrantEntry entry{true, {"main"}};
  for (const GrantGroup& group : grant_groups()) {
    for (std::string_view command : group.commands) {
      std::string key = "plugin:";
      key.append(group.group).append("|").append(command);
      std::vector<GrantEntry> entries{entry};
      // The duplicated keys carry two equal entries, while every other key carries one.
      if (granted_twice(key)) entries.push_back(entry);
      authority.grant.emplace_back(std::move(key), std::move(entries));
    }
  }
  // The fs scope is left with both lists empty.
  authority.scopes.opener.allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  return authority;
}

}  // namespace

ApplicationContext generate_app_context(EmbeddedAssetRecord record) {
  ApplicationContext context;
  context.assets = AssetProvider(record);
  context.window_icon = WindowIcon{kWindowIconPixels};
  // The name and version come from the default settings just constructed, so parse_version throws
  // here if that version text is malformed.
  context.product = ProductInfo{
      .name = context.settings.product_name,
      .version = parse_version(context.settings.version),
      .authors = "The VelcorPDF developers",
      .description = "VelcorPDF - OCR Extract & Rename",
      .package_name = "velcorpdf",
  };
  context.permissions = build_permissions();
  return context;
}

ApplicationContext generate_app_context_shim(EmbeddedAssetRecord record) { return generate_app_context(record); }

bool permission_allows(const PermissionAuthority& authority, std::string_view key, std::string_view window_label,
                       bool local_origin) {
  // The first entry whose key matches decides: if none of its grants fits, the answer is false
  // without looking further.
  for (const auto& [granted, entries] : authority.grant) {
    if (granted != key) continue;
    for (const GrantEntry& entry : entries) {
      // A grant limited to local origins is passed over for a remote caller, even when its window
      // pattern would match.
      if (entry.local_origin && !local_origin) continue;
      for (const std::string& pattern : entry.window_patterns) {
        if (wildcard_match(pattern, window_label)) return true;
      }
    }
    return false;
  }
  return false;
}

std::string_view content_type_for(std::string_view path) {
  // Only the last path segment is examined, so a dot in a folder name is ignored: "/a.b/file" has
  // no extension and gets the octet-stream type.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Matching ignores ASCII case: "/assets/App.JS" gives "js" and so "text/javascript"; a name like
  // ".gz" counts as extension "gz".
  const std::string extension = ascii_lower(name.substr(dot + 1));
  struct Type {
    std::string_view extension, type;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html"},        {"js", "text/javascript"},          {"mjs", "text/javascript"},
      {"css", "text/css"},          {"wasm", "application/wasm"},       {"png", "image/png"},
      {"json", "application/json"}, {"svg", "image/svg+xml"},           {"gz", "application/gzip"},
      {"traineddata", "application/octet-stream"},
  };
  for (const Type& t : kTypes) {
    if (t.extension == extension) return t.type;
  }
  // Any extension not in the table, including an empty one after a trailing dot, falls back to the
  // generic binary type.
  return "application/octet-stream";
}

}  // namespace velcor
