/*
 * Builds an ApplicationContext, once from the embedded asset record and once from an empty record,
 * and checks what it carries: the application settings and product facts, a window icon drawn as
 * raw RGBA pixels, the given assets, the permission grant with its scopes, and the content type
 * chosen for a path. permission_allows is tested twice, against the grant that
 * generate_app_context produces and against hand-built grants that exercise window wildcards and
 * the local-origin flag. content_type_for is tested on its own.
 */
#include "lib/context.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace velcor {
namespace {

TEST(ApplicationContext, SettingsAndProductFacts) {
  const ApplicationContext context = generate_app_context(embedded_asset_record());
  const ApplicationSettings& s = context.settings;
  EXPECT_EQ(s.product_name, "VelcorPDF");
  EXPECT_EQ(s.version, "1.0.0");
  EXPECT_EQ(s.identifier, "com.velcor.pdf");
  EXPECT_EQ(s.frontend_dist, "../dist");
  EXPECT_EQ(s.dev_url, "http://localhost:1420/");
  // The vector comparison checks order as well as members, so the icons must come in exactly this
  // sequence.
  EXPECT_EQ(s.bundle_icons, (std::vector<std::string>{"icons/icon.png", "icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));

  ASSERT_EQ(s.windows.size(), 1u);
  const WindowSettings& w = s.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "VelcorPDF \xE2\x80\x94 OCR Extract & Rename");
  // size() counts bytes, and each \x escape is one byte: "VelcorPDF " is 10, the escapes add 3,
  // and " OCR Extract & Rename" is 21, giving 34.
  EXPECT_EQ(w.title.size(), 34u);
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 860);
  EXPECT_EQ(w.min_width, 800);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_TRUE(w.resizable);

  const ProductInfo& p = context.product;
  EXPECT_EQ(p.name, "VelcorPDF");
  // The version string "1.0.0" must also be available as three separate numbers.
  EXPECT_EQ(p.version.major, 1u);
  EXPECT_EQ(p.version.minor, 0u);
  EXPECT_EQ(p.version.patch, 0u);
  EXPECT_EQ(p.description, "VelcorPDF - OCR Extract & Rename");
  // 9 bytes for "VelcorPDF", 3 for " - " and 20 for "OCR Extract & Rename" give 32.
  EXPECT_EQ(p.description.size(), 32u);
  // Only non-emptiness is checked for authors and package name, so their exact values can change
  // without breaking this test.
  EXPECT_FALSE(p.authors.empty());
  EXPECT_FALSE(p.package_name.empty());
}

TEST(ApplicationContext, WindowIconIsADrawnRgbaImage) {
  const ApplicationContext context = generate_app_context(embedded_asset_record());
  const auto& rgba = context.window_icon.rgba;
  ASSERT_EQ(WindowIcon::kSize, 32);
  // A 32 by 32 square with 4 bytes per pixel is 4096 bytes.
  ASSERT_EQ(rgba.size(), 4096u);
  std::set<std::uint8_t> alphas;
  int opaque = 0;
  // Starting at byte 3 and stepping by 4 visits the alpha byte of each of the 1024 pixels.
  for (std::size_t i = 3; i < rgba.size(); i += 4) {
    alphas.insert(rgba[i]);
    opaque += rgba[i] == 255;
  }
  // Transparent around the glyph, opaque on it, and a real part of the square.
  EXPECT_EQ(alphas, (std::set<std::uint8_t>{0, 255}));
  // Between 300 and 1000 of the 1024 pixels must be opaque, so the icon is neither nearly empty
  // nor a filled square.
  EXPECT_GT(opaque, 300);
  EXPECT_LT(opaque, 1000);
}

TEST(ApplicationContext, CarriesTheGivenAssetRecord) {
  const EmbeddedAssetRecord record = embedded_asset_record();
  // Both the generator and its shim must hand back the record's assets in the same order.
  for (const ApplicationContext& context : {generate_app_context(record), generate_app_context_shim(record)}) {
    const auto rows = context.assets.list_assets();
    ASSERT_EQ(rows.size(), record.assets.rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].first, record.assets.rows[i].path);
      EXPECT_EQ(rows[i].second.data(), record.assets.rows[i].data.data());  // the same stored stream, not a copy
    }
    // Assets are looked up by a path with a leading slash.
    EXPECT_TRUE(context.assets.lookup_asset("/index.html").has_value());
  }
}

TEST(Permissions, GrantHoldsTheKeysOfEachGroup) {
  // An empty asset record is enough here, which shows the permissions do not come from the assets.
  const PermissionAuthority authority = generate_app_context({}).permissions;
  // 110 is the sum of the per-group counts in `expected` below.
  ASSERT_EQ(authority.grant.size(), 110u);

  std::map<std::string, int> per_group;
  std::set<std::string> keys;
  for (const auto& [key, entries] : authority.grant) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    const auto bar = key.find('|');
    ASSERT_NE(bar, std::string::npos) << key;
    // "plugin:" is seven characters long, so for "plugin:fs|mkdir" the bar sits at 9 and substr(7,
    // 2) yields the group "fs".
    ++per_group[key.substr(7, bar - 7)];
    // insert reports false for a key it already holds, which is how a repeated grant key is
    // caught.
    EXPECT_TRUE(keys.insert(key).second) << "duplicate " << key;

    // Only these four keys carry two entries each; every other key carries exactly one.
    const bool twice = key == "plugin:dialog|open" || key == "plugin:fs|mkdir" || key == "plugin:fs|read_dir" ||
                       key == "plugin:fs|read_file";
    EXPECT_EQ(entries.size(), twice ? 2u : 1u) << key;
    for (const GrantEntry& entry : entries) {
      EXPECT_TRUE(entry.local_origin);
      EXPECT_EQ(entry.window_patterns, std::vector<std::string>{"main"});
    }
  }
  const std::map<std::string, int> expected = {
      {"app", 8},   {"event", 4},   {"image", 5},    {"menu", 22},  {"path", 8},   {"resources", 1},
      {"tray", 12}, {"webview", 4}, {"window", 28},  {"dialog", 3}, {"fs", 13},    {"opener", 2},
  };
  // Any group added, dropped or resized changes this map and fails the test.
  EXPECT_EQ(per_group, expected);
  for (const char* key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|message",
                          "plugin:opener|open_url", "plugin:fs|scope-app-recursive", "plugin:window|title"}) {
    EXPECT_TRUE(keys.contains(key)) << key;
  }
}

TEST(Permissions, Scopes) {
  const GlobalScopes scopes = generate_app_context({}).permissions.scopes;
  EXPECT_EQ(scopes.opener.allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(scopes.opener.deny.empty());
  EXPECT_TRUE(scopes.fs.allow.empty());
  EXPECT_TRUE(scopes.fs.deny.empty());
}

TEST(Permissions, CheckOfACall) {
  const PermissionAuthority authority = generate_app_context({}).permissions;
  struct Case {
    const char* key;
    const char* label;
    bool local;
    bool allowed;
  };
  // Keys must match exactly and case-sensitively, with no trimming, and the window label must
  // match the whole pattern ("mainx" is refused). A call from a page that is not local is refused.
  const Case cases[] = {
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:dialog|open", "main", true, true},
      {"plugin:fs|remove", "main", true, false},            // not granted
      {"plugin:notification|notify", "main", true, false},  // plugin without any grant
      {"plugin:event|listen", "other", true, false},        // granted, but for window "main" only
      {"plugin:event|listen", "mainx", true, false},
      {"plugin:event|listen", "", true, false},
      {"plugin:event|listen", "main", false, false},  // a remote page
      {"plugin:EVENT|listen", "main", true, false},
      {"plugin:event|listen ", "main", true, false},
      {"read_file_bytes", "main", true, false},  // own commands are never asked about: not in the grant
  };
  for (const Case& c : cases) {
    EXPECT_EQ(permission_allows(authority, c.key, c.label, c.local), c.allowed)
        << c.key << " from \"" << c.label << "\" local=" << c.local;
  }
}

TEST(Permissions, WindowPatternsAreWildcards) {
  PermissionAuthority authority;
  // In window patterns, '?' stands for exactly one character and '*' for any run of characters,
  // including none.
  authority.grant.push_back({"plugin:event|listen", {GrantEntry{true, {"m?in"}}}});
  authority.grant.push_back({"plugin:event|emit", {GrantEntry{true, {"doc-*-view"}}}});
  authority.grant.push_back({"plugin:event|unlisten", {GrantEntry{true, {"*"}}}});
  // Each entry of a key is tried on its own, so the call passes if any one entry admits the label
  // and origin.
  authority.grant.push_back({"plugin:app|name", {GrantEntry{false, {"x"}}, GrantEntry{true, {"y"}}}});
  struct Case {
    const char* key;
    const char* label;
    bool allowed;
  };
  // "doc--view" passes because '*' matches the empty run between the two hyphens; "doc-view" fails
  // because it has only one hyphen where the pattern needs two.
  const Case cases[] = {
      {"plugin:event|listen", "main", true},        {"plugin:event|listen", "moin", true},
      {"plugin:event|listen", "man", false},        {"plugin:event|listen", "mainn", false},
      {"plugin:event|emit", "doc--view", true},     {"plugin:event|emit", "doc-a-b-view", true},
      {"plugin:event|emit", "doc-a-view2", false},  {"plugin:event|emit", "doc-view", false},
      {"plugin:event|unlisten", "", true},          {"plugin:event|unlisten", "anything", true},
      {"plugin:app|name", "x", true},               {"plugin:app|name", "y", true},
      {"plugin:app|name", "z", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(permission_allows(authority, c.key, c.label, true), c.allowed) << c.key << " from " << c.label;
  }
  // An entry not limited to the local origin lets a remote page in; the others do not.
  EXPECT_TRUE(permission_allows(authority, "plugin:app|name", "x", false));
  // The "y" entry is limited to the local origin, so a remote call from "y" finds no entry that
  // admits it.
  EXPECT_FALSE(permission_allows(authority, "plugin:app|name", "y", false));
}

TEST(ContentType, ByExtension) {
  // The extension after the last dot of the last path segment decides the type, and letter case is
  // ignored. A dot in a folder name, an unknown extension and an empty path all fall back to
  // application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-Ab12.js", "text/javascript"},
      {"/assets/pdf.worker.min-Cd34.mjs", "text/javascript"},
      {"/assets/index-Ef56.css", "text/css"},
      {"/assets/ocr/tesseract-core-simd-lstm.wasm", "application/wasm"},
      {"/assets/icon-for-app.png", "image/png"},
      {"/assets/ICON.PNG", "image/png"},
      {"/manifest.json", "application/json"},
      {"/logo.svg", "image/svg+xml"},
      {"/assets/ocr/eng.traineddata.gz", "application/gzip"},
      {"/assets/ocr/eng.traineddata", "application/octet-stream"},
      {"/assets/ocr/core.wasm.js", "text/javascript"},
      {"/README", "application/octet-stream"},
      {"/assets.dir/file", "application/octet-stream"},
      {"/archive.tar.zst", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace velcor
