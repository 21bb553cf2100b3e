#pragma once
// The hash-and-displace index of the embedded files. The build tool that makes
// the table and the lookup at run time both include this header, so the two
// can never disagree about where a path lives.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace velcor::asset_index {

// One pass over the path gives all three values the index needs.
struct PathHash {
  std::uint32_t bucket;  // picks the displacement pair
  std::uint32_t f1;
  std::uint32_t f2;
};

constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

constexpr PathHash hash_path(std::uint64_t key, std::string_view path) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ mix64(key);
  for (char c : path) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= path.size();
  const std::uint64_t a = mix64(h);
  const std::uint64_t b = mix64(h ^ 0x6a09e667f3bcc909ULL);
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

constexpr std::size_t slot_of(const PathHash& h, std::pair<std::uint32_t, std::uint32_t> d, std::size_t slots) {
  // Wrapping arithmetic is fine: both sides compute it the same way.
  const std::uint64_t mixed =
      std::uint64_t{h.f1} + std::uint64_t{d.first} * std::uint64_t{h.f2} + std::uint64_t{d.second};
  return static_cast<std::size_t>(mixed % slots);
}

// The slot a path maps to; nothing for a map without displacement pairs or rows.
constexpr std::optional<std::size_t> find_slot(std::uint64_t key,
                                               const std::pair<std::uint32_t, std::uint32_t>* displacements,
                                               std::size_t displacement_count, std::size_t slots,
                                               std::string_view path) {
  if (displacement_count == 0 || slots == 0) return std::nullopt;
  const PathHash h = hash_path(key, path);
  return slot_of(h, displacements[h.bucket % displacement_count], slots);
}

struct Index {
  std::uint64_t key = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::vector<std::size_t> slot_of_path;  // by input position
};

// Chooses a key and displacement pairs so that every path gets a slot of its
// own among paths.size() slots. The key sequence is fixed, so the same paths
// always give the same index. Nothing when the paths hold duplicates (or no
// key works, which does not happen in practice).
inline std::optional<Index> build(const std::vector<std::string_view>& paths) {
  const std::size_t n = paths.size();
  Index index;
  if (n == 0) return index;
  std::vector<std::string_view> sorted = paths;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
  const std::size_t buckets = (n + 3) / 4;
  std::uint64_t seed = 0x5eed5eed5eed5eedULL;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    seed = mix64(seed + 0x9e3779b97f4a7c15ULL);
    std::vector<PathHash> hashes(n);
    std::vector<std::vector<std::size_t>> members(buckets);
    for (std::size_t i = 0; i < n; ++i) {
      hashes[i] = hash_path(seed, paths[i]);
      members[hashes[i].bucket % buckets].push_back(i);
    }
    std::vector<std::size_t> order(buckets);
    for (std::size_t b = 0; b < buckets; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return members[x].size() > members[y].size(); });

    std::vector<bool> taken(n, false);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements(buckets, {0, 0});
    std::vector<std::size_t> slots(n, 0);
    bool placed_all = true;
    for (std::size_t b : order) {
      const auto& group = members[b];
      if (group.empty()) continue;
      bool placed = false;
      std::vector<std::size_t> trial(group.size());
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          bool ok = true;
          for (std::size_t k = 0; k < group.size() && ok; ++k) {
            trial[k] = slot_of(hashes[group[k]], {d1, d2}, n);
            if (taken[trial[k]]) ok = false;
            for (std::size_t j = 0; j < k && ok; ++j) ok = trial[j] != trial[k];
          }
          if (!ok) continue;
          for (std::size_t k = 0; k < group.size(); ++k) {
            taken[trial[k]] = true;
            slots[group[k]] = trial[k];
          }
          displacements[b] = {d1, d2};
          placed = true;
        }
      }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (!placed_all) continue;
    index.key = seed;
    index.displacements = std::move(displacements);
    index.slot_of_path = std::move(slots);
    return index;
  }
  return std::nullopt;
}

}  // namespace velcor::asset_index
