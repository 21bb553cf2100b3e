// The answer text of a 10 MB read_file, the similarity of two 1,000-character
// texts, and what a rename of a file read before pays for its check.

#include "commands/commands.hpp"
#include "lib/json.hpp"
#include "lib/runtime.hpp"
#include "platform/core/files.hpp"
#include "platform/core/read_identity.hpp"
#include "support/temp_folder.hpp"

#include <benchmark/benchmark.h>

#include <future>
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

// The check alone: the look-up and one stat of the path.
void RenameCheckOfAReadFile(benchmark::State& state) {
  velcor::test::TempFolder dir;
  dir.write("a.pdf", "%PDF-1.7");
  const std::string path = dir / "a.pdf";
  auto& store = velcor::platform::local_read_identities();
  auto read = velcor::platform::read_file_and_identity(path);
  if (!read) {
    state.SkipWithError(read.error().c_str());
    return;
  }
  store.remember(path, read->identity);
  for (auto _ : state) {
    auto as_read = store.find(path);
    auto same = velcor::platform::still_as_read(path, *as_read);
    benchmark::DoNotOptimize(same);
  }
  store.forget(path);
}
BENCHMARK(RenameCheckOfAReadFile)->Unit(benchmark::kMicrosecond);

// The whole rename_file command, back and forth between two names, with the
// file read before each rename (outside the timing) or never.
void RenameFileCommand(benchmark::State& state) {
  const bool read_first = state.range(0) != 0;
  velcor::test::TempFolder dir;
  dir.write("a.pdf", "%PDF-1.7");
  std::string from = dir / "a.pdf", to_name = "b.pdf", from_name = "a.pdf";
  auto run = [](velcor::commands::Task task) {
    return asio::co_spawn(velcor::task_pool(), std::move(task), asio::use_future).get();
  };
  for (auto _ : state) {
    if (read_first) {
      state.PauseTiming();
      auto read = run(velcor::commands::read_file(from));
      state.ResumeTiming();
      if (!read) {
        state.SkipWithError(read.error().c_str());
        return;
      }
    }
    auto renamed = run(velcor::commands::rename_file(from, to_name));
    if (!renamed) {
      state.SkipWithError(renamed.error().c_str());
      return;
    }
    from = dir / to_name;
    std::swap(to_name, from_name);
  }
}
BENCHMARK(RenameFileCommand)->ArgName("read_first")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
