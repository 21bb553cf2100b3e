// ssh_read_file of a 10 MB file over loopback beside OpenSSH's sftp client
// fetching the same file from the same test sshd. Needs root (the test sshd).
// The memory of a 200 MB read is measured by the *PeakMemory benchmarks: run
// each alone (--benchmark_filter), since the peak is the whole process's.

#include "commands/commands.hpp"
#include "commands/ssh.hpp"
#include "commands/ssh_files.hpp"
#include "lib/runtime.hpp"
#include "support/sshd.hpp"
#include "support/temp_folder.hpp"

#include <benchmark/benchmark.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <future>
#include <memory>
#include <random>

namespace {

using velcor::test::TestSshd;

constexpr std::size_t kSize = 10 * 1000 * 1000;

template <class T>
T run_sync(asio::awaitable<T> task) {
  return asio::co_spawn(velcor::task_pool(), std::move(task), asio::use_future).get();
}

// One sshd, one 10 MB file and one connection for every benchmark of the run.
struct Setup {
  velcor::test::TempFolder home;
  velcor::test::TempFolder files;
  std::unique_ptr<TestSshd> sshd;
  std::string file;
  std::string askpass;
  std::string error;

  Setup() {
    if (auto why = velcor::test::sshd_unavailable()) {
      error = *why;
      return;
    }
    ::setenv("HOME", home.path().c_str(), 1);
    sshd = std::make_unique<TestSshd>();
    ::chmod(files.path().c_str(), 0755);
    std::string content(kSize, '\0');
    std::mt19937 rng(7);
    for (auto& c : content) c = static_cast<char>(rng());
    files.write("ten.pdf", content);
    ::chmod((files / "ten.pdf").c_str(), 0644);
    file = files / "ten.pdf";
    askpass = home / "askpass.sh";
    std::ofstream(askpass) << "#!/bin/sh\necho '" << TestSshd::kPassword << "'\n";
    ::chmod(askpass.c_str(), 0700);
    auto connected = run_sync(velcor::commands::ssh_connect("127.0.0.1", sshd->port(), TestSshd::kUser,
                                                            std::string(TestSshd::kPassword)));
    if (!connected) {
      error = connected.error();
      return;
    }
    // One untimed read: the first one over a new connection pays for its warm-up.
    auto warm = run_sync(velcor::commands::ssh_read_file(file));
    if (!warm) error = warm.error();
  }

  std::string sftp_command(const std::string& batch) const {
    return "printf '" + batch + "' | SSH_ASKPASS=" + askpass +
           " SSH_ASKPASS_REQUIRE=force DISPLAY=:0 sftp -q -o BatchMode=no -b - -P " + std::to_string(sshd->port()) +
           " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o PubkeyAuthentication=no " +
           TestSshd::kUser + "@127.0.0.1 >/dev/null 2>&1";
  }
};

// A function-local static: its sshd stops when the run ends.
Setup& setup() {
  static Setup s;
  return s;
}

void SshReadFile10MB(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto answer = run_sync(velcor::commands::ssh_read_file(s.file));
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(answer->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(SshReadFile10MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The SFTP part alone (open, the reads, the queued close), without the Base64 answer.
void SftpReadFile10MB(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  auto session = velcor::commands::current_ssh_session();
  if (!session) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto bytes = run_sync(velcor::ssh::sftp_read_file(*(*session)->sftp, s.file));
    if (!bytes) {
      state.SkipWithError(bytes.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(bytes->content.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(SftpReadFile10MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ssh_rename_file back and forth between two names: never read (0: one RENAME),
// read before each rename outside the timing (1: a STAT, then the RENAME), or read
// and then forgotten (2: one RENAME, right after a read as 1).
void SshRenameFile(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  auto session = velcor::commands::current_ssh_session();
  if (!session) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  const bool read_first = state.range(0) != 0;
  const bool forget = state.range(0) == 2;
  // The test user renames only in a folder of its own.
  const std::string folder = s.files / ("renamed-" + std::to_string(state.range(0)));
  ::mkdir(folder.c_str(), 0755);
  if (const passwd* pw = ::getpwnam(TestSshd::kUser)) {
    if (::chown(folder.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      state.SkipWithError("chown failed");
      return;
    }
  }
  std::ofstream(folder + "/a.pdf") << "%PDF-1.7";
  ::chmod((folder + "/a.pdf").c_str(), 0644);
  std::string from = folder + "/a.pdf", to_name = "b.pdf", from_name = "a.pdf";
  for (auto _ : state) {
    if (read_first) {
      state.PauseTiming();
      auto read = run_sync(velcor::commands::ssh_read_file(from));
      if (forget) (*session)->read_identities.forget(from);
      state.ResumeTiming();
      if (!read) {
        state.SkipWithError(read.error().c_str());
        return;
      }
    }
    auto renamed = run_sync(velcor::commands::ssh_rename_file(from, to_name));
    if (!renamed) {
      state.SkipWithError(renamed.error().c_str());
      return;
    }
    from = folder + "/" + to_name;
    std::swap(to_name, from_name);
  }
}
BENCHMARK(SshRenameFile)->ArgName("read_first")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime()
    ->Iterations(200);

void Base64Of10MB(benchmark::State& state) {
  std::vector<std::uint8_t> bytes(kSize);
  std::mt19937 rng(7);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  for (auto _ : state) {
    std::string text = velcor::commands::encode_base64(bytes);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(Base64Of10MB)->Unit(benchmark::kMillisecond);

// The whole sftp run: process start, key exchange, password, the fetch into a file.
void OpenSshSftpGet10MB(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const std::string target = s.home / "fetched.pdf";
  const std::string command = s.sftp_command("get " + s.file + " " + target + "\\n");
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sftp failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(OpenSshSftpGet10MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same sftp run without the fetch: what the connection alone costs it.
void OpenSshSftpConnectOnly(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const std::string command = s.sftp_command("pwd\\n");
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sftp failed");
      return;
    }
  }
}
BENCHMARK(OpenSshSftpConnectOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

constexpr std::size_t kLargeSize = 200 * 1000 * 1000;

// A kB figure of /proc/self/status ("VmRSS", "VmHWM"), in MB.
double status_mb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) != 0) continue;
    std::istringstream fields(line.substr(key.size() + 1));
    double kb = 0;
    fields >> kb;
    return kb / 1000.0;
  }
  return -1;
}

// Sets the peak back to the present size, so the figure belongs to what follows.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The 200 MB file beside the 10 MB one, made on first use.
const std::string& large_file() {
  static const std::string path = [] {
    Setup& s = setup();
    std::string content(kLargeSize, '\0');
    std::mt19937 rng(11);
    for (auto& c : content) c = static_cast<char>(rng());
    s.files.write("two-hundred.pdf", content);
    std::string p = s.files / "two-hundred.pdf";
    ::chmod(p.c_str(), 0644);
    return p;
  }();
  return path;
}

// `read` runs as a task of the runtime and notes the peak before it ends, so
// the figure leaves out how the harness carries the result back.
template <class Read>
void peak_memory_of(benchmark::State& state, Read read) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const std::string& file = large_file();
  double before = 0, peak = 0;
  for (auto _ : state) {
    before = status_mb("VmRSS");
    reset_peak();
    auto failed = run_sync(read(file));
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    peak = status_mb("VmHWM");
  }
  state.counters["file_MB"] = kLargeSize / 1e6;
  state.counters["rss_before_MB"] = before;
  state.counters["peak_MB"] = peak;
  state.counters["peak_over_file"] = (peak - before) / (kLargeSize / 1e6);
}

// The whole command: the bytes, their Base64 text and the answer object.
asio::awaitable<std::string> whole_command(std::string file) {
  auto answer = co_await velcor::commands::ssh_read_file(file);
  if (!answer) co_return answer.error();
  if ((*answer)["buffer"].get_ref<const std::string&>().size() != (kLargeSize + 2) / 3 * 4) co_return "short read";
  co_return std::string();
}

void SshReadFile200MBPeakMemory(benchmark::State& state) { peak_memory_of(state, whole_command); }
BENCHMARK(SshReadFile200MBPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The SFTP part alone: the bytes.
asio::awaitable<std::string> sftp_part(std::string file) {
  auto session = velcor::commands::current_ssh_session();
  if (!session) co_return session.error();
  auto bytes = co_await velcor::ssh::sftp_read_file(*(*session)->sftp, file);
  if (!bytes) co_return bytes.error();
  if (bytes->content.size() != kLargeSize) co_return "short read";
  co_return std::string();
}

void SftpReadFile200MBPeakMemory(benchmark::State& state) { peak_memory_of(state, sftp_part); }
BENCHMARK(SftpReadFile200MBPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
