// The native process's peak memory while eight large files are read at once:
// with `ranges`, as the page asks for them (read through for their digest),
// and as whole reads held for the page, each fetched when its answer comes.
// The peak is the whole process's: run it alone, with --benchmark_filter.
// LARGE_READS_MB sets the size (600 by default); the files are sparse, so
// they cost neither disk nor page cache.

#include "lib/bridge.hpp"
#include "lib/read_budget.hpp"
#include "platform/core/unique_fd.hpp"
#include "support/temp_folder.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

double status_mb(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stod(line.substr(line.find(':') + 1)) / 1024.0;
  }
  return 0;
}

// A file of `size` bytes that looks like a whole PDF, nearly all of it a hole.
bool sparse_pdf(const std::string& path, std::uint64_t size) {
  const std::string head = "%PDF-1.7\n1 0 obj\n(LARGE)\nendobj\n";
  std::string tail;
  for (std::uint64_t at = size; tail.empty() || at != size - tail.size();) {
    at = size - tail.size();
    tail = "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 2 >>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
  }
  velcor::platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return fd.fd >= 0 && ::pwrite(fd.fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
         ::pwrite(fd.fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())) ==
             static_cast<ssize_t>(tail.size());
}

void EightLargeReadsAtOncePeakMemory(benchmark::State& state) {
  const bool ranges = state.range(0) != 0;
  const char* mb = std::getenv("LARGE_READS_MB");
  const std::uint64_t size = (mb ? std::strtoull(mb, nullptr, 10) : 600) * kMiB;
  constexpr int kFiles = 8;
  velcor::test::TempFolder dir;
  for (int i = 0; i < kFiles; ++i) {
    if (!sparse_pdf(dir / ("order-" + std::to_string(i) + ".pdf"), size)) {
      state.SkipWithError("cannot write the files");
      return;
    }
  }
  double before = 0, peak = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on
    before = status_mb("VmRSS");
    std::mutex mutex;
    std::condition_variable changed;
    int answered = 0;
    for (int i = 0; i < kFiles; ++i) {
      velcor::Invocation call;
      call.command = "read_file";
      call.payload = velcor::Json{{"path", dir / ("order-" + std::to_string(i) + ".pdf")},
                                  {"readToken", "t" + std::to_string(i)},
                                  {"ranges", ranges}};
      auto done = [&] {
        std::lock_guard lock(mutex);
        ++answered;
        changed.notify_all();
      };
      // The page fetches a held answer once it comes, and lets it go.
      call.responder = velcor::Responder([done](bool, std::string) { done(); },
                                         velcor::Responder::KeptBytesSink(
                                             [done](std::vector<std::uint8_t> bytes, std::shared_ptr<void>) {
                                               benchmark::DoNotOptimize(bytes.data());
                                               done();
                                             }));
      velcor::command_dispatcher_shim(std::move(call));
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return answered == kFiles; });
    peak = status_mb("VmHWM");
  }
  state.counters["before_MB"] = before;
  state.counters["peak_MB"] = peak;
  state.counters["budget_MB"] = static_cast<double>(velcor::read_budget().counts().budget) / kMiB;
}
BENCHMARK(EightLargeReadsAtOncePeakMemory)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
