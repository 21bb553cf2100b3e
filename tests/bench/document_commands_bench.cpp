// The answer text of a 10 MB read_file and the similarity of two 1,000-character texts.

#include "commands/commands.hpp"
#include "lib/json.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937 rng(42);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

void ReadFileAnswer10MB(benchmark::State& state) {
  const std::size_t size = 10 * 1000 * 1000;
  // read_file moves the file's bytes into a binary value; the bridge writes it.
  const velcor::Json answer = velcor::Json::binary(random_bytes(size));
  for (auto _ : state) {
    std::string text = velcor::to_compact_json(answer);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(ReadFileAnswer10MB)->Unit(benchmark::kMillisecond);

std::string random_text(std::size_t n, unsigned seed) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789 -.";
  std::mt19937 rng(seed);
  std::string out(n, ' ');
  for (auto& c : out) c = alphabet[rng() % (sizeof alphabet - 1)];
  return out;
}

void Similarity1000(benchmark::State& state) {
  const std::string a = random_text(1000, 1);
  const std::string b = random_text(1000, 2);
  for (auto _ : state) benchmark::DoNotOptimize(velcor::commands::levenshtein_similarity(a, b));
}
BENCHMARK(Similarity1000)->Unit(benchmark::kMicrosecond);

}  // namespace
