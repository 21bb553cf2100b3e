// The embedded front-end files: lookup through the perfect-hash index and
// Brotli decoding into a buffer of the caller's own.

#include "lib/asset_index.hpp"
#include "lib/context.hpp"

#include <brotli/decode.h>

#include <memory>

namespace velcor {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

template <class Row>
const Row* find_row(const PerfectHashMap<Row>& map, std::string_view path) {
  auto slot = asset_index::find_slot(map.key, map.displacements.data(), map.displacements.size(), map.rows.size(),
                                     path);
  if (!slot) return nullptr;
  const Row& row = map.rows[*slot];
  return row.path == path ? &row : nullptr;
}

// The whole stream decoded, or nothing when it is not exactly one valid stream.
std::optional<std::vector<std::uint8_t>> decode_stream(std::span<const std::uint8_t> stream) {
  Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  // Reserved at the stored length; text grows it while decoding.
  out.reserve(stream.size());
  out.resize(out.capacity());
  std::size_t written = 0;
  const std::uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size();
  for (;;) {
    if (written == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 4096));
    std::uint8_t* next_out = out.data() + written;
    std::size_t available_out = out.size() - written;
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                                      &next_out, nullptr);
    written = out.size() - available_out;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the row is not one stream.
      if (available_in != 0) return std::nullopt;
      out.resize(written);
      return out;
    }
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;  // error or truncated
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> AssetProvider::lookup_asset(std::string_view path) const {
  const AssetRow* row = find_row(record_.assets, path);
  if (!row) return std::nullopt;
  return decode_stream(row->data);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> AssetProvider::list_assets() const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> rows;
  rows.reserve(record_.assets.rows.size());
  for (const AssetRow& row : record_.assets.rows) rows.emplace_back(row.path, row.data);
  return rows;
}

std::vector<ScriptHash> AssetProvider::script_hashes_for(std::string_view page_path) const {
  std::vector<ScriptHash> hashes;
  if (const PageScriptHashesRow* page = find_row(record_.page_script_hashes, page_path)) {
    for (std::string_view text : page->hashes) hashes.push_back(ScriptHash{"script", text});
  }
  hashes.insert(hashes.end(), record_.script_hashes.begin(), record_.script_hashes.end());
  return hashes;
}

}  // namespace velcor
