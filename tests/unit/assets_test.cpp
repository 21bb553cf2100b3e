/*
 * Checks the embedded front-end assets against the files in VELCOR_DIST_DIR and against hand-built
 * tables. AssetProvider reads an EmbeddedAssetRecord whose perfect-hash maps hold Brotli streams
 * by path and per-page script hashes. A lookup must match only the exact path, must decode fully
 * or answer nothing, and must work from several threads at once. script_hashes_for returns a
 * page's own hashes followed by the hash of every script file. The last tests run the embed-assets
 * build tool on a temporary dist folder and inspect the C++ and assembler files it writes.
 */
#include "lib/asset_index.hpp"
#include "lib/context.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

namespace velcor {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Reads the whole file into a vector; a file that cannot be opened gives an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string file_text(const fs::path& file) {
  auto bytes = file_bytes(file);
  return {bytes.begin(), bytes.end()};
}

// "/relative/path" -> raw bytes, for every file of the built front-end.
std::map<std::string, std::vector<std::uint8_t>> dist_files() {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(VELCOR_DIST_DIR)) {
    if (!entry.is_regular_file()) continue;
    // Keys are "/" plus the path relative to the dist folder with forward slashes, the form the
    // provider's lookups use.
    files["/" + fs::relative(entry.path(), VELCOR_DIST_DIR).generic_string()] = file_bytes(entry.path());
  }
  return files;
}

// The window size a Brotli stream header announces (RFC 7932, 9.1).
int window_bits(std::span<const std::uint8_t> stream) {
  // The first two bytes are read little-endian. If bit 0 is 0, the window is 16 bits. Otherwise, a
  // nonzero 3-bit n gives 17+n. If n is 0, the next three bits m give 17 for 0, the large-window
  // marker for 1, and 8+m otherwise. Example: a first byte of 0x0B has bit 0 set and n = 5, so the
  // window is 22. stream[0] is read unconditionally, so callers pass a non-empty stream.
  const unsigned bits = stream[0] | (stream.size() > 1 ? stream[1] << 8 : 0);
  if ((bits & 1) == 0) return 16;
  const unsigned n = (bits >> 1) & 7;
  if (n != 0) return 17 + static_cast<int>(n);
  const unsigned m = (bits >> 4) & 7;
  return m == 1 ? -1 /* large window */ : (m == 0 ? 17 : 8 + static_cast<int>(m));
}

std::vector<std::uint8_t> brotli(std::string_view text, int lgwin = 22) {
  // size goes in as the buffer capacity (the bound plus 64 spare bytes) and comes back as the
  // compressed length, which the resize below applies.
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, lgwin, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(EmbeddedAssets, EveryRowDecodesToExactlyItsFile) {
  const auto files = dist_files();
  ASSERT_FALSE(files.empty());
  AssetProvider provider(embedded_asset_record());
  const auto rows = provider.list_assets();
  // Equal counts, plus every row path being found among the files, mean the rows cover exactly the
  // files of the dist folder.
  ASSERT_EQ(rows.size(), files.size());
  for (const auto& [path, stream] : rows) {
    SCOPED_TRACE(std::string(path));
    ASSERT_TRUE(files.contains(std::string(path)));
    ASSERT_FALSE(stream.empty());
    // Every stored stream must announce the 22-bit window that brotli() also uses by default.
    EXPECT_EQ(window_bits(stream), 22);
    auto bytes = provider.lookup_asset(path);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(*bytes == files.at(std::string(path)));
  }
  EXPECT_TRUE(provider.lookup_asset("/index.html").has_value());
}

TEST(EmbeddedAssets, OnlyTheExactPathIsFound) {
  AssetProvider provider(embedded_asset_record());
  // Paths differing in case, slashes, dot segments, a query or a suffix must all miss, so lookups
  // apply no normalisation.
  for (std::string_view path : {"index.html", "/INDEX.HTML", "/Index.html", "/assets/", "", "/", "/index.html/",
                                "/index.htm", "//index.html", "/./index.html", "/index.html?x=1"}) {
    EXPECT_FALSE(provider.lookup_asset(path).has_value()) << '"' << path << '"';
  }
  // The 12-character path ends in a NUL byte; the lookup must compare the full length, not stop at
  // the NUL.
  const std::string with_nul("/index.html\0", 12);
  EXPECT_FALSE(provider.lookup_asset(with_nul).has_value());
}

TEST(EmbeddedAssets, AbsentPathOnAnOccupiedSlotAnswersNothing) {
  const EmbeddedAssetRecord record = embedded_asset_record();
  AssetProvider provider(record);
  const auto& map = record.assets;
  int probed = 0;
  for (std::string path : {"/missing.js", "/assets/nothing.css", "/index.html.br", "/favicon.ico"}) {
    // Even an absent path hashes to some in-range slot, so the provider must compare the stored
    // path and answer nothing when it differs.
    auto slot =
        asset_index::find_slot(map.key, map.displacements.data(), map.displacements.size(), map.rows.size(), path);
    ASSERT_TRUE(slot.has_value());
    ASSERT_LT(*slot, map.rows.size());
    EXPECT_NE(map.rows[*slot].path, path);  // the slot holds another file
    EXPECT_FALSE(provider.lookup_asset(path).has_value()) << path;
    ++probed;
  }
  EXPECT_EQ(probed, 4);
}

TEST(EmbeddedAssets, EmptyMapAnswersNothing) {
  // No displacement pairs and no rows: a lookup must not reach the modulo.
  AssetProvider empty;
  EXPECT_FALSE(empty.lookup_asset("/index.html").has_value());
  EXPECT_FALSE(empty.lookup_asset("").has_value());
  EXPECT_TRUE(empty.script_hashes_for("/index.html").empty());
  EXPECT_TRUE(empty.list_assets().empty());

  // Rows without displacement pairs count as empty too.
  const auto stream = brotli("x");
  const AssetRow rows[] = {{"/x", stream}};
  // The map is given empty displacements, one row and key 0; lacking displacement pairs, the
  // lookup must answer nothing even though a row exists.
  AssetProvider no_index(EmbeddedAssetRecord{PerfectHashMap<AssetRow>{{}, rows, 0}, {}, {}});
  EXPECT_FALSE(no_index.lookup_asset("/x").has_value());

  const auto record = embedded_asset_record();
  // The real record has no per-page entries, so every page gets just the script-file hashes.
  EXPECT_TRUE(record.page_script_hashes.displacements.empty());
  EXPECT_TRUE(record.page_script_hashes.rows.empty());
}

TEST(EmbeddedAssets, ScriptHashesAreTheSortedScriptFiles) {
  std::vector<std::string> expected;  // dist_files() is ordered by path already
  for (const auto& [path, bytes] : dist_files()) {
    if (!path.ends_with(".js") && !path.ends_with(".mjs")) continue;
    unsigned char digest[32];
    unsigned int size = 0;
    // Expected entries are the base64 SHA-256 of each .js or .mjs file, in path order, wrapped as
    // 'sha256-...'.
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    // Base64 of 32 bytes is 44 characters, plus the NUL that EVP_EncodeBlock appends. With
    // 'sha256- and the closing quote, each entry has 8 + 44 + 1 = 53 characters.
    unsigned char text[45];
    EVP_EncodeBlock(text, digest, 32);
    expected.push_back("'sha256-" + std::string(reinterpret_cast<char*>(text), 44) + "'");
  }
  ASSERT_FALSE(expected.empty());

  AssetProvider provider(embedded_asset_record());
  // A page that is not part of the site still gets every script hash.
  for (std::string_view page : {"/index.html", "/not-a-page.html"}) {
    const auto hashes = provider.script_hashes_for(page);
    ASSERT_EQ(hashes.size(), expected.size());
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      EXPECT_EQ(hashes[i].kind, "script");
      EXPECT_EQ(hashes[i].text.size(), 53u);
      EXPECT_EQ(hashes[i].text, expected[i]);
    }
  }
}

// A page's own entries come first, then every script hash.
TEST(EmbeddedAssets, PageEntriesPrecedeTheScriptHashes) {
  std::vector<std::string_view> pages = {"/a.html", "/b.html", "/c.html"};
  auto index = asset_index::build(pages);
  ASSERT_TRUE(index.has_value());
  const std::string_view a_hashes[] = {"'sha256-inline-a'"};
  const std::string_view b_hashes[] = {"'sha256-inline-b1'", "'sha256-inline-b2'"};
  std::vector<PageScriptHashesRow> rows(3);
  // Rows are stored at the slot build assigned to each path, not in input order, so lookups
  // through the displacements land on them.
  rows[index->slot_of_path[0]] = {"/a.html", a_hashes};
  rows[index->slot_of_path[1]] = {"/b.html", b_hashes};
  rows[index->slot_of_path[2]] = {"/c.html", {}};
  const ScriptHash scripts[] = {{"script", "'sha256-file'"}};
  AssetProvider provider(
      EmbeddedAssetRecord{{}, scripts, PerfectHashMap<PageScriptHashesRow>{index->displacements, rows, index->key}});

  auto texts = [&](std::string_view page) {
    std::vector<std::string_view> out;
    for (const auto& h : provider.script_hashes_for(page)) out.push_back(h.text);
    return out;
  };
  EXPECT_EQ(texts("/b.html"), (std::vector<std::string_view>{"'sha256-inline-b1'", "'sha256-inline-b2'", "'sha256-file'"}));
  EXPECT_EQ(texts("/a.html"), (std::vector<std::string_view>{"'sha256-inline-a'", "'sha256-file'"}));
  // A page missing from the index gets only the shared file hash.
  EXPECT_EQ(texts("/d.html"), (std::vector<std::string_view>{"'sha256-file'"}));
}

// Many rows: every path gets its own slot and is found again; neighbours are not.
TEST(EmbeddedAssets, LargeTableFindsEveryRow) {
  std::vector<std::string> names;
  // Every third name (i divisible by 3) ends in .css, the rest in .js.
  for (int i = 0; i < 700; ++i) names.push_back("/assets/chunk-" + std::to_string(i) + (i % 3 ? ".js" : ".css"));
  std::vector<std::string_view> paths(names.begin(), names.end());
  auto index = asset_index::build(paths);
  ASSERT_TRUE(index.has_value());

  std::vector<std::vector<std::uint8_t>> streams;
  for (const auto& name : names) streams.push_back(brotli("content of " + name));
  std::vector<AssetRow> rows(names.size());
  std::vector<bool> used(names.size(), false);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::size_t slot = index->slot_of_path[i];
    // Checks that build gave each of the 700 paths a distinct slot.
    ASSERT_FALSE(used[slot]) << "two rows share slot " << slot;
    used[slot] = true;
    rows[slot] = {paths[i], streams[i]};
  }
  AssetProvider provider(EmbeddedAssetRecord{PerfectHashMap<AssetRow>{index->displacements, rows, index->key}, {}, {}});
  for (const auto& name : names) {
    auto bytes = provider.lookup_asset(name);
    ASSERT_TRUE(bytes.has_value()) << name;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "content of " + name);
    // A name with an extra character must miss, even though it hashes to a slot holding another
    // row.
    EXPECT_FALSE(provider.lookup_asset(name + "x").has_value());
  }
  // build returns nothing when a path appears twice.
  EXPECT_FALSE(asset_index::build({"/same", "/other", "/same"}).has_value());
}

TEST(EmbeddedAssets, StreamsThatDoNotDecodeAnswerNothing) {
  const std::string big(3'000'000, 'a');  // shrinks to a few hundred bytes: the buffer must grow
  const auto good = brotli(big);
  // Three million identical bytes compress to under 10,000 bytes, so decoding must grow its output
  // buffer far beyond the stream size.
  ASSERT_LT(good.size(), 10'000u);
  auto truncated = good;
  // The half stream, the stream with one extra byte and the random bytes must each give no value
  // rather than partial output.
  truncated.resize(good.size() / 2);
  auto trailing = good;
  trailing.push_back(0);
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x12, 0x34};
  // A valid stream of empty content must decode to a present but empty value, which is distinct
  // from failure.
  const auto empty_file = brotli("");

  const std::vector<std::string_view> paths = {"/good", "/truncated", "/trailing", "/garbage", "/empty"};
  const std::vector<std::span<const std::uint8_t>> streams = {good, truncated, trailing, garbage, empty_file};
  auto index = asset_index::build(paths);
  ASSERT_TRUE(index.has_value());
  std::vector<AssetRow> rows(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) rows[index->slot_of_path[i]] = {paths[i], streams[i]};
  AssetProvider provider(EmbeddedAssetRecord{PerfectHashMap<AssetRow>{index->displacements, rows, index->key}, {}, {}});

  auto decoded = provider.lookup_asset("/good");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->size(), big.size());
  EXPECT_TRUE(std::all_of(decoded->begin(), decoded->end(), [](std::uint8_t c) { return c == 'a'; }));
  EXPECT_FALSE(provider.lookup_asset("/truncated").has_value());
  EXPECT_FALSE(provider.lookup_asset("/trailing").has_value());
  EXPECT_FALSE(provider.lookup_asset("/garbage").has_value());
  auto empty = provider.lookup_asset("/empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(EmbeddedAssets, ConcurrentLookupsGetTheirOwnBuffers) {
  AssetProvider provider(embedded_asset_record());
  const auto expected = file_bytes(fs::path(VELCOR_DIST_DIR) / "index.html");
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  // Eight threads each run 50 lookups, 400 in all; any failed or differing result is counted.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto bytes = provider.lookup_asset("/index.html");
        if (!bytes || *bytes != expected) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---- the build tool ------------------------------------------------------------

int run_tool(const fs::path& dist, const fs::path& out) {
  const std::string command =
      std::string("'") + VELCOR_EMBED_ASSETS_EXE + "' '" + dist.string() + "' '" + out.string() + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  // Returns the exit code when the tool exited normally, or -1 when it ended another way, such as
  // by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct TempDir {
  fs::path path;
  TempDir() {
    char pattern[] = "/tmp/velcor-embed-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path); }
};

void write_file(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

TEST(EmbedAssetsTool, RowsPathsAndUnchangedRebuild) {
  TempDir temp;
  const fs::path dist = temp.path / "dist";
  const fs::path out = temp.path / "out";
  write_file(dist / "index.html", "<!doctype html><script type=module src=/assets/app.js></script>");
  write_file(dist / "assets/app.js", "console.log('app')");
  write_file(dist / "assets/ocr/worker.min.mjs", "self.onmessage = () => {}");
  // Content identical to worker.min.mjs lets the last step check that equal files share one
  // stream.
  write_file(dist / "assets/ocr/same-content.mjs", "self.onmessage = () => {}");
  // A double quote in the file name checks that the generated C++ escapes it, as the \" in the
  // searched literal shows.
  write_file(dist / "assets/with \"quote\".css", "body{}");
  ASSERT_EQ(run_tool(dist, out), 0);

  const std::string cpp = file_text(out / "embedded_assets.cpp");
  const std::string s = file_text(out / "embedded_assets.s");
  for (std::string_view path : {"\"/index.html\"", "\"/assets/app.js\"", "\"/assets/ocr/worker.min.mjs\"",
                                "\"/assets/with \\\"quote\\\".css\""}) {
    EXPECT_NE(cpp.find(path), std::string::npos) << path;
  }
  std::size_t incbins = 0;
  for (auto at = s.find(".incbin"); at != std::string::npos; at = s.find(".incbin", at + 1)) ++incbins;
  EXPECT_EQ(incbins, 5u);
  // The GNU-stack note section marks the assembled object as not needing an executable stack.
  EXPECT_NE(s.find(".note.GNU-stack"), std::string::npos);
  std::size_t script_entries = 0;
  // Counts the hash literals in the generated C++; only the three script files have them.
  for (auto at = cpp.find("'sha256-"); at != std::string::npos; at = cpp.find("'sha256-", at + 1)) ++script_entries;
  EXPECT_EQ(script_entries, 3u);  // the scripts, not the page or the stylesheet

  // Same input: nothing is rewritten, so nothing downstream rebuilds.
  const auto cpp_time = fs::last_write_time(out / "embedded_assets.cpp");
  const auto s_time = fs::last_write_time(out / "embedded_assets.s");
  // The 20 ms pause makes any rewrite show a new modification time, so unchanged times prove
  // nothing was written.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(run_tool(dist, out), 0);
  EXPECT_EQ(fs::last_write_time(out / "embedded_assets.cpp"), cpp_time);
  EXPECT_EQ(fs::last_write_time(out / "embedded_assets.s"), s_time);

  // Changed content of the same size still changes the assembler file, so it is assembled again.
  write_file(dist / "assets/app.js", "console.log('APP')");
  ASSERT_EQ(run_tool(dist, out), 0);
  EXPECT_NE(file_text(out / "embedded_assets.s"), s);

  // A removed file leaves no stray stream behind; equal files share one.
  fs::remove(dist / "assets/with \"quote\".css");
  ASSERT_EQ(run_tool(dist, out), 0);
  std::size_t streams = 0;
  // After the stylesheet is removed, four files remain; the two identical .mjs files share one
  // stream, leaving three .br files.
  for (const auto& entry : fs::directory_iterator(out / "streams")) streams += entry.path().extension() == ".br";
  EXPECT_EQ(streams, 3u);
}

TEST(EmbedAssetsTool, MissingFolderFails) {
  TempDir temp;
  // A nonexistent dist folder must make the tool exit with a nonzero status.
  EXPECT_NE(run_tool(temp.path / "no-such-dist", temp.path / "out"), 0);
}

}  // namespace
}  // namespace velcor
