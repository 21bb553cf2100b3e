// Build tool: turns the front-end folder into the embedded-asset table.
//
//   embed_assets DIST_DIR OUT_DIR
//
// Writes OUT_DIR/streams/*.br (one Brotli stream per file, named after the
// digest of the file, so an unchanged file is never compressed again),
// OUT_DIR/embedded_assets.s (pulls the streams in with .incbin, so the compiler
// never sees megabytes of literals) and OUT_DIR/embedded_assets.cpp (the tables
// and embedded_asset_record()). A generated file is rewritten only when its
// content changes, so an unchanged front-end costs the build nothing after this tool.

#include "lib/asset_index.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Quality 9 keeps a full build to about a second for the whole front-end;
// the larger files (model, PNG, wasm) are already compressed and gain little above it.
constexpr int kQuality = 9;
constexpr int kWindowBits = 22;
// Part of every stream's name, so a change of settings compresses again.
const std::string kStreamSuffix = "-q" + std::to_string(kQuality) + "w" + std::to_string(kWindowBits) + ".br";

struct Asset {
  fs::path file;
  std::string path;  // "/" + relative path
  std::vector<std::uint8_t> raw;
  std::vector<std::uint8_t> stream;
  fs::path stream_file;
};

std::optional<std::vector<std::uint8_t>> read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Leaves the file alone when it already holds exactly these bytes.
bool write_if_changed(const fs::path& file, std::string_view content) {
  std::error_code ec;
  if (fs::is_regular_file(file, ec) && fs::file_size(file, ec) == content.size()) {
    auto existing = read_bytes(file);
    if (existing && std::equal(existing->begin(), existing->end(), content.begin(), content.end(),
                               [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
      return true;
    }
  }
  // Two files with the same content share a stream and may be written at once.
  static std::atomic<unsigned> counter{0};
  const fs::path temp = file.string() + "." + std::to_string(counter++) + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) return false;
  }
  fs::rename(temp, file, ec);
  return !ec;
}

bool compress(Asset& asset) {
  std::size_t size = BrotliEncoderMaxCompressedSize(asset.raw.size());
  if (size == 0) size = asset.raw.size() + 1024;
  size = std::max<std::size_t>(size, 64);
  asset.stream.resize(size);
  if (!BrotliEncoderCompress(kQuality, kWindowBits, BROTLI_MODE_GENERIC, asset.raw.size(), asset.raw.data(), &size,
                             asset.stream.data())) {
    return false;
  }
  asset.stream.resize(size);
  return true;
}

std::string script_hash(const std::vector<std::uint8_t>& raw) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(raw.data(), raw.size(), digest, &digest_size, EVP_sha256(), nullptr);
  unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(base64, digest, static_cast<int>(digest_size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length)) + "'";
}

// A C++ string literal for any bytes; octal escapes cannot run into the next character.
std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

// A quoted file name for the assembler's .incbin.
std::string asm_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  return out + "\"";
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string hex(std::uint64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llxULL", static_cast<unsigned long long>(value));
  return buf;
}

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < digest_size; ++i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    out += buf;
  }
  return out;
}

int fail(const std::string& message) {
  std::cerr << "embed_assets: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: embed_assets DIST_DIR OUT_DIR");
  const fs::path dist = argv[1];
  const fs::path out_dir = fs::absolute(argv[2]);
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) {
    return fail("front-end folder " + dist.string() + " not found; build the front-end first");
  }

  std::vector<Asset> assets;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    Asset asset;
    asset.file = it->path();
    asset.path = "/" + fs::relative(it->path(), dist).generic_string();
    assets.push_back(std::move(asset));
  }
  if (ec) return fail("cannot walk " + dist.string() + ": " + ec.message());
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });

  const fs::path streams_dir = out_dir / "streams";
  fs::create_directories(streams_dir, ec);
  if (ec) return fail("cannot create " + streams_dir.string() + ": " + ec.message());

  // Read and compress in parallel; the few big files dominate.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::string failure;
  std::mutex failure_mutex;
  auto worker = [&] {
    for (std::size_t i = next++; i < assets.size(); i = next++) {
      Asset& asset = assets[i];
      auto raw = read_bytes(asset.file);
      const char* what = nullptr;
      if (!raw) {
        what = "cannot read ";
      } else {
        asset.raw = std::move(*raw);
        asset.stream_file = streams_dir / (sha256_hex(asset.raw) + kStreamSuffix);
        // Written through a temporary and a rename: an existing stream is complete.
        if (auto existing = read_bytes(asset.stream_file); existing && !existing->empty()) {
          asset.stream = std::move(*existing);
        } else if (!compress(asset)) {
          what = "cannot compress ";
        } else if (!write_if_changed(asset.stream_file, std::string_view(reinterpret_cast<const char*>(
                                                                               asset.stream.data()),
                                                                           asset.stream.size()))) {
          what = "cannot write the stream of ";
        }
      }
      if (what) {
        std::lock_guard lock(failure_mutex);
        failed = true;
        failure = what + asset.file.string();
      }
    }
  };
  const unsigned thread_count =
      std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), static_cast<unsigned>(assets.size())));
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < thread_count; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  if (failed) return fail(failure);

  std::vector<std::string_view> paths;
  for (const Asset& a : assets) paths.push_back(a.path);
  auto index = velcor::asset_index::build(paths);
  if (!index) return fail("no perfect-hash index found for the front-end files");

  // Rows in slot order.
  std::vector<const Asset*> by_slot(assets.size(), nullptr);
  for (std::size_t i = 0; i < assets.size(); ++i) by_slot[index->slot_of_path[i]] = &assets[i];

  std::ostringstream S;
  S << "# Generated by embed_assets from the front-end build; do not edit.\n"
    << "\t.section .rodata.velcor_assets,\"a\",@progbits\n";
  for (std::size_t slot = 0; slot < by_slot.size(); ++slot) {
    const Asset& a = *by_slot[slot];
    const std::string symbol = "velcor_asset_stream_" + std::to_string(slot);
    std::string shown = a.path;
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20) c = '?';
    }
    // The stream's name is the file's digest: this file changes whenever a file does.
    S << "\n# " << shown << "\n"
      << "\t.balign 16\n"
      << "\t.globl " << symbol << "\n"
      << "\t.hidden " << symbol << "\n"
      << "\t.type " << symbol << ", @object\n"
      << symbol << ":\n"
      << "\t.incbin " << asm_string(a.stream_file.string()) << "\n"
      << "\t.size " << symbol << ", . - " << symbol << "\n";
  }
  S << "\n\t.section .note.GNU-stack,\"\",@progbits\n";

  std::vector<const Asset*> scripts;
  for (const Asset& a : assets) {
    if (ends_with(a.path, ".js") || ends_with(a.path, ".mjs")) scripts.push_back(&a);
  }  // assets are already in path order

  std::ostringstream C;
  C << "// Generated by embed_assets from the front-end build; do not edit.\n"
    << "#include \"lib/context.hpp\"\n\n"
    << "#include <cstdint>\n\n";
  if (!by_slot.empty()) {
    C << "extern \"C\" {\n";
    for (std::size_t slot = 0; slot < by_slot.size(); ++slot) {
      C << "extern const std::uint8_t velcor_asset_stream_" << slot << "[];\n";
    }
    C << "}\n\n";
  }
  C << "namespace velcor {\nnamespace {\n\n";
  if (!by_slot.empty()) {
    C << "constexpr std::pair<std::uint32_t, std::uint32_t> kAssetDisplacements[] = {\n";
    for (const auto& [d1, d2] : index->displacements) C << "    {" << d1 << "u, " << d2 << "u},\n";
    C << "};\n\n";
    C << "constexpr AssetRow kAssetRows[] = {\n";
    for (std::size_t slot = 0; slot < by_slot.size(); ++slot) {
      const Asset& a = *by_slot[slot];
      C << "    {" << cpp_literal(a.path) << ", {velcor_asset_stream_" << slot << ", " << a.stream.size()
        << "u}},  // " << a.raw.size() << " bytes raw\n";
    }
    C << "};\n\n";
  }
  if (!scripts.empty()) {
    C << "constexpr ScriptHash kScriptHashes[] = {\n";
    for (const Asset* a : scripts) C << "    {\"script\", " << cpp_literal(script_hash(a->raw)) << "},\n";
    C << "};\n\n";
  }
  C << "}  // namespace\n\n"
    << "EmbeddedAssetRecord embedded_asset_record() {\n"
    << "  EmbeddedAssetRecord record;\n";
  if (!by_slot.empty()) {
    C << "  record.assets = PerfectHashMap<AssetRow>{kAssetDisplacements, kAssetRows, " << hex(index->key) << "};\n";
  }
  if (!scripts.empty()) C << "  record.script_hashes = kScriptHashes;\n";
  C << "  // No page has an inline script: the page map stays empty.\n"
    << "  return record;\n"
    << "}\n\n"
    << "}  // namespace velcor\n";

  if (!write_if_changed(out_dir / "embedded_assets.s", S.str()) ||
      !write_if_changed(out_dir / "embedded_assets.cpp", C.str())) {
    return fail("cannot write the generated sources in " + out_dir.string());
  }

  // Streams of files that no longer exist.
  std::set<fs::path> referenced;
  for (const Asset& a : assets) referenced.insert(a.stream_file);
  std::vector<fs::path> stale;
  for (auto it = fs::directory_iterator(streams_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!referenced.contains(it->path())) stale.push_back(it->path());
  }
  for (const fs::path& file : stale) fs::remove(file, ec);
  return 0;
}
