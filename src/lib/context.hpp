#pragma once
// The build-time application context: identity, the one window, the embedded
// front-end files and the permission set of window "main".

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velcor {

// ---- embedded assets ---------------------------------------------------------

struct AssetRow {
  std::string_view path;             // "/index.html"; compared byte for byte
  std::span<const std::uint8_t> data;  // one complete Brotli stream
};

// A hash-and-displace perfect-hash map; rows are laid out in slot order.
template <class Row>
struct PerfectHashMap {
  std::span<const std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::span<const Row> rows;
  std::uint64_t key = 0;
};

struct ScriptHash {
  std::string_view kind;  // "script"
  std::string_view text;  // "'sha256-…'", 53 characters
};

struct PageScriptHashesRow {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

struct EmbeddedAssetRecord {
  PerfectHashMap<AssetRow> assets;                       // EMBEDDED_ASSETS with ASSET_INDEX
  std::span<const ScriptHash> script_hashes;             // SCRIPT_HASHES, sorted by path
  PerfectHashMap<PageScriptHashesRow> page_script_hashes;  // PAGE_SCRIPT_HASHES, empty
};

// The record of the table generated from dist/ at build time.
EmbeddedAssetRecord embedded_asset_record();

class AssetProvider {
 public:
  AssetProvider() = default;
  explicit AssetProvider(EmbeddedAssetRecord record) : record_(record) {}

  void setup() const {}
  // The raw bytes of the row with exactly this path, decompressed anew; nothing otherwise.
  std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view path) const;
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const;
  std::vector<ScriptHash> script_hashes_for(std::string_view page_path) const;

 private:
  EmbeddedAssetRecord record_{};
};

// ---- settings ----------------------------------------------------------------

struct WindowSettings {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "VelcorPDF \u2014 OCR Extract & Rename";
  double width = 1280;
  double height = 860;
  double min_width = 800;
  double min_height = 600;
  bool resizable = true;
};

struct ApplicationSettings {
  std::string product_name = "VelcorPDF";
  std::string version = "1.0.0";
  std::string identifier = "com.velcor.pdf";
  std::vector<WindowSettings> windows{WindowSettings{}};
  std::string frontend_dist = "../dist";
  std::string dev_url = "http://localhost:1420/";
  // Packaging only; the running window uses WINDOW_ICON.
  std::vector<std::string> bundle_icons{"icons/icon.png",       "icons/32x32.png", "icons/128x128.png",
                                        "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
};

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
};

struct ProductInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowIcon {
  static constexpr int kSize = 32;
  std::span<const std::uint8_t> rgba;  // 32 x 32 x 4 bytes, rows top to bottom
};

// ---- permissions -------------------------------------------------------------

struct GrantEntry {
  bool local_origin = true;
  std::vector<std::string> window_patterns;  // {"main"}
};

struct UrlScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct GlobalScopes {
  UrlScope fs;      // both lists empty
  UrlScope opener;  // "mailto:*", "tel:*", "http://*", "https://*"
};

struct PermissionAuthority {
  std::vector<std::pair<std::string, std::vector<GrantEntry>>> grant;  // 110 keys "plugin:GROUP|COMMAND"
  GlobalScopes scopes;
};

struct ApplicationContext {
  ApplicationSettings settings;
  AssetProvider assets;
  WindowIcon window_icon;
  ProductInfo product;
  PermissionAuthority permissions;
};

ApplicationContext generate_app_context(EmbeddedAssetRecord record);
ApplicationContext generate_app_context_shim(EmbeddedAssetRecord record);

// Whether the page in the window with this label may call the plugin command `key`.
bool permission_allows(const PermissionAuthority& authority, std::string_view key, std::string_view window_label,
                       bool local_origin);

// Content type sent with a row, by the path's extension.
std::string_view content_type_for(std::string_view path);

}  // namespace velcor
