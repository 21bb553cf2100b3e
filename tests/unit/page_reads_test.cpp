// Reads for the page beyond whole files: a large file read through for its
// digest and answered by its size, ranges of it read under the read's token,
// tokens that go when the page forgets them or goes itself, and whole reads
// held within the read budget.
#include "commands/commands.hpp"
#include "lib/bridge.hpp"
#include "lib/read_budget.hpp"
#include "lib/runtime.hpp"
#include "platform/core/files.hpp"
#include "platform/core/memory_bounds.hpp"
#include "platform/core/read_identity.hpp"
#include "platform/core/unique_fd.hpp"
#include "support/pages.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace velcor {
namespace {

using commands::SettleMode;
using test::TempFolder;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
const std::string kChanged(platform::kChangedSinceRead);
const std::uint64_t kRangedOpen = platform::process_memory_bounds().ranged_open;

CommandResult run_task(commands::Task task) {
  return asio::co_spawn(task_pool(), std::move(task), asio::use_future).get();
}

// The bytes answered as text, a JSON answer as its text, a refusal as "(refused) TEXT".
std::string text_of(const CommandResult& r) {
  if (!r) return "(refused) " + r.error();
  if (!r->is_binary()) return r->dump();
  return std::string(r->get_binary().begin(), r->get_binary().end());
}
std::string refused(std::string_view text) { return "(refused) " + std::string(text); }

// A small file that looks whole, holding `text`.
std::string pdf_holding(const std::string& text) {
  const std::string head = "%PDF-1.7\n1 0 obj\n(" + text + ")\nendobj\n";
  return head + "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 2 >>\nstartxref\n" + std::to_string(head.size()) +
         "\n%%EOF\n";
}

// A PDF of `size` bytes that looks whole, nearly all of it a hole: no disk, no memory.
void sparse_pdf(const std::string& path, std::uint64_t size, const std::string& text = "SPARSE") {
  const std::string head = "%PDF-1.7\n1 0 obj\n(" + text + ")\nendobj\n";
  std::string tail;
  for (std::uint64_t at = size; tail.empty() || at != size - tail.size();) {
    at = size - tail.size();
    tail = "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 2 >>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
  }
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_GE(fd.fd, 0);
  ASSERT_EQ(::pwrite(fd.fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::pwrite(fd.fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
            static_cast<ssize_t>(tail.size()));
}

void replace(TempFolder& dir, const std::string& file, const std::string& content) {
  dir.write("next.tmp", content);
  ASSERT_EQ(::rename((dir / "next.tmp").c_str(), file.c_str()), 0);
}

void set_mtime_back(const std::string& path) {
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  times[1].tv_sec -= 100;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// File times come from a coarse clock: until it has passed the file's change
// time, a change may leave that time as it was.
void wait_for_clock_past_change_of(const std::string& path) {
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) return;
    std::this_thread::yield();
  }
}

void write_in_place(const std::string& path, const std::string& content) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(fd.fd, 0);
  ASSERT_EQ(::pwrite(fd.fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
}

// Calls through the dispatcher, as the window's page makes them.
struct Answer {
  std::optional<std::string> rejected;
  std::optional<std::string> json;
  std::optional<std::vector<std::uint8_t>> bytes;
  std::shared_ptr<void> keep;  // what the bytes keep alive until the page has them
};

std::future<Answer> dispatch(const std::string& command, Json args, std::uint64_t page = 0) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  Invocation call;
  call.command = command;
  call.payload = std::move(args);
  call.window = WindowHandle{"main", nullptr, page};
  call.responder = Responder(
      [promise](bool ok, std::string text) {
        Answer a;
        (ok ? a.json : a.rejected) = ok ? text : Json::parse(text).get<std::string>();
        promise->set_value(std::move(a));
      },
      Responder::KeptBytesSink([promise](std::vector<std::uint8_t> bytes, std::shared_ptr<void> keep) {
        promise->set_value(Answer{std::nullopt, std::nullopt, std::move(bytes), std::move(keep)});
      }));
  EXPECT_TRUE(command_dispatcher_shim(std::move(call)));
  return future;
}

Answer answered(std::future<Answer> future) {
  // Bounded only so that a fault fails instead of hanging.
  EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return future.get();
}

std::string bytes_text(const Answer& a) {
  if (a.rejected) return refused(*a.rejected);
  if (a.json) return *a.json;
  return std::string(a.bytes->begin(), a.bytes->end());
}

// ---- a read for the page answered by its size ---------------------------------------

TEST(RangedRead, AFileFromRangedOpenOnIsAnsweredByItsSizeAndReadInRangesUnderItsToken) {
  TempFolder dir;
  const std::string below = dir / "below.pdf", at = dir / "at.pdf";
  sparse_pdf(below, kRangedOpen - 1);
  sparse_pdf(at, kRangedOpen, "AT-THE-BOUND");
  const Json ranged{{"ranged", true}, {"size", kRangedOpen}};

  // Below the bound, or without `ranges`: the bytes, as ever.
  auto whole = run_task(commands::read_file(below, "B", SettleMode::read, std::nullopt, true));
  ASSERT_TRUE(whole && whole->is_binary()) << text_of(whole);
  EXPECT_EQ(whole->get_binary().size(), kRangedOpen - 1);
  auto plain = run_task(commands::read_file(at, std::nullopt, std::nullopt, std::nullopt, false));
  ASSERT_TRUE(plain && plain->is_binary()) << text_of(plain);
  EXPECT_EQ(plain->get_binary().size(), kRangedOpen);

  EXPECT_EQ(run_task(commands::read_file(at, "R", SettleMode::watch, std::nullopt, true)).value(), ranged);
  EXPECT_EQ(run_task(commands::read_file(at, "P", std::nullopt, std::nullopt, true)).value(), ranged);
  // The same content against the token's read crosses nothing, ranged or not.
  EXPECT_EQ(run_task(commands::read_file(at, "S", SettleMode::read, "R", true)).value(), (Json{{"same", true}}));
  EXPECT_EQ(run_task(commands::read_file(at, "S2", SettleMode::read, "plain-never", true)).value(), ranged);

  // Its head and its tail, under the token.
  EXPECT_EQ(text_of(run_task(commands::read_range(at, "R", 9, 29))), "1 0 obj\n(AT-THE-BOUND)\nendobj");
  EXPECT_EQ(text_of(run_task(commands::read_range(at, "R", kRangedOpen - 6, kMiB))), "%%EOF\n");
  EXPECT_EQ(text_of(run_task(commands::read_range(at, "R", kMiB, 4))), std::string(4, '\0'));

  // The settle rule took it, so a rename under its token goes through at once.
  auto renamed = run_task(commands::rename_file(at, "PO-1.pdf", "R"));
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_TRUE(dir.exists("PO-1.pdf"));
}

// The peak of this process's resident memory, in bytes, since it was last set back.
std::uint64_t peak_resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
std::uint64_t resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
void set_peak_back() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::atomic<bool> shrunk{false};
void shrink_once_open(const std::string& path) {
  if (path.ends_with("/shrinks.pdf") && !shrunk.exchange(true)) ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
}

TEST(RangedRead, NoBufferCommitsMemoryBeforeItsBytesCome) {
  TempFolder dir;
  constexpr std::uint64_t kSize = 160 * kMiB;
  sparse_pdf(dir / "large.pdf", kSize);
  sparse_pdf(dir / "shrinks.pdf", kSize);
  shrunk = false;
  platform::set_read_pause_for_testing(shrink_once_open);
  struct Unset {
    ~Unset() { platform::set_read_pause_for_testing(nullptr); }
  } unset;
  const struct {
    const char* what;
    std::string path;
    bool ranges;
    std::uint64_t answered;  // bytes; 0 for an answer by size
  } cases[] = {
      {"read through for its digest", dir / "large.pdf", true, 0},
      {"a whole read of a file that shrank once open", dir / "shrinks.pdf", false, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_peak_back();
    const std::uint64_t before = resident();
    auto read = run_task(commands::read_file(c.path, std::nullopt, std::nullopt, std::nullopt, c.ranges));
    const std::uint64_t peak = peak_resident();
    ASSERT_TRUE(read) << read.error();
    if (c.answered == 0) {
      EXPECT_EQ(*read, (Json{{"ranged", true}, {"size", kSize}}));
    } else {
      ASSERT_TRUE(read->is_binary());
      EXPECT_EQ(read->get_binary().size(), c.answered);
    }
    // A few pieces of a MiB, not the 160 MiB the size at the open said.
    EXPECT_LT(peak, before + 32 * kMiB) << (peak - before) / kMiB << " MiB more";
  }
  EXPECT_TRUE(shrunk.load());
}

// ---- ranges under a token ---------------------------------------------------------------

TEST(ReadRange, TheBytesOfTheTokensReadOrARefusal) {
  const std::string order = pdf_holding("FIRSTORDER");
  const std::uint64_t size = order.size();
  struct Case {
    const char* what;
    std::function<void(TempFolder&, const std::string& file)> then;  // after the read under "T"
    std::string token;
    std::uint64_t offset, length;
    std::string answer;  // the bytes, or refused(TEXT)
  };
  const std::uint64_t kLongest = commands::kLongestRange;
  const std::vector<Case> cases = {
      {"unchanged", nullptr, "T", 0, 8, "%PDF-1.7"},
      {"clipped at the end", nullptr, "T", size - 6, 100, "%%EOF\n"},
      {"from the end on", nullptr, "T", size, kLongest, ""},
      {"past the end", nullptr, "T", size + 10, 5, ""},
      {"an offset that would overflow", nullptr, "T", UINT64_MAX, kLongest, ""},
      {"the longest range", nullptr, "T", 0, kLongest, order},
      {"longer than 64 MB", nullptr, "T", 0, kLongest + 1, refused(commands::kRangeTooLong)},
      {"touched, the same bytes", [](TempFolder&, const std::string& file) { set_mtime_back(file); }, "T", 9, 7,
       "1 0 obj"},
      {"replaced by another file with the same bytes",
       [&](TempFolder& dir, const std::string& file) { replace(dir, file, order); }, "T", 0, 8, "%PDF-1.7"},
      {"replaced by another file of the same size",
       [](TempFolder& dir, const std::string& file) { replace(dir, file, pdf_holding("NEXT-ORDER")); }, "T", 0, 8,
       refused(kChanged)},
      {"rewritten in place, other bytes of the same size",
       [](TempFolder&, const std::string& file) {
         wait_for_clock_past_change_of(file);
         write_in_place(file, pdf_holding("SECONDORDR"));
       },
       "T", 0, 8, refused(kChanged)},
      {"grown", [](TempFolder&, const std::string& file) { std::ofstream(file, std::ios::app) << "MORE"; }, "T", 0, 8,
       refused(kChanged)},
      {"gone", [](TempFolder&, const std::string& file) { ASSERT_EQ(::unlink(file.c_str()), 0); }, "T", 0, 8,
       refused("No such file or directory (os error 2)")},
      {"a token never given", nullptr, "never", 0, 8, refused(kChanged)},
      {"the token of the same file by another path text",
       [](TempFolder& dir, const std::string&) {
         ASSERT_TRUE(run_task(commands::read_file(dir.path() + "//order.pdf", "S")));
       },
       "S", 0, 8, refused(kChanged)},
      {"the token of a read that failed",
       [](TempFolder& dir, const std::string& file) {
         ASSERT_EQ(::rename(file.c_str(), (dir / "away").c_str()), 0);
         ASSERT_FALSE(run_task(commands::read_file(file, "F")));
         ASSERT_EQ(::rename((dir / "away").c_str(), file.c_str()), 0);
       },
       "F", 0, 8, refused(kChanged)},
      {"a token the page forgot",
       [](TempFolder&, const std::string&) {
         EXPECT_EQ(run_task(commands::forget_read_tokens({"T", "never"})).value(), (Json{{"ok", true}}));
       },
       "T", 0, 8, refused(kChanged)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    dir.write("order.pdf", order);
    const std::string file = dir / "order.pdf";
    ASSERT_EQ(text_of(run_task(commands::read_file(file, "T"))), order);
    if (c.then) c.then(dir, file);
    EXPECT_EQ(text_of(run_task(commands::read_range(file, c.token, c.offset, c.length))), c.answer);
  }
}

// Each read of the file: a whole read, one for its digest or a range read.
std::atomic<int> passes{0};
std::string swap_in;  // when set, the first pass swaps this content in under the path
void count_and_swap(const std::string& path) {
  if (!path.ends_with("/order.pdf")) return;
  if (passes++ == 0 && !swap_in.empty()) {
    std::ofstream(path + ".tmp", std::ios::binary) << swap_in;
    ASSERT_EQ(::rename((path + ".tmp").c_str(), path.c_str()), 0);
  }
}

TEST(ReadRange, ATouchedFileIsComparedOnceAndTheRangeComesFromTheFileCompared) {
  const std::string order = pdf_holding("FIRSTORDER");
  platform::set_read_pause_for_testing(count_and_swap);
  struct Unset {
    ~Unset() { platform::set_read_pause_for_testing(nullptr); }
  } unset;
  {
    SCOPED_TRACE("touched: its new state is noted");
    TempFolder dir;
    dir.write("order.pdf", order);
    const std::string file = dir / "order.pdf";
    ASSERT_TRUE(run_task(commands::read_file(file, "T")));
    set_mtime_back(file);
    passes = 0;
    swap_in.clear();
    EXPECT_EQ(text_of(run_task(commands::read_range(file, "T", 0, 8))), "%PDF-1.7");
    EXPECT_EQ(passes.load(), 2);  // its digest, then the range
    EXPECT_EQ(text_of(run_task(commands::read_range(file, "T", 9, 7))), "1 0 obj");
    EXPECT_EQ(passes.load(), 3);
    // And a rename under the token still compares with the content read.
    ASSERT_TRUE(run_task(commands::rename_file(file, "PO-1.pdf", "T")));
  }
  {
    SCOPED_TRACE("swapped under the path once compared");
    TempFolder dir;
    dir.write("order.pdf", order);
    const std::string file = dir / "order.pdf";
    ASSERT_TRUE(run_task(commands::read_file(file, "T")));
    passes = 0;
    swap_in = pdf_holding("OTHERORDER");
    // Never the other file's bytes: the range comes from the file compared,
    // which its unlinking changed too.
    EXPECT_EQ(text_of(run_task(commands::read_range(file, "T", 18, 10))), refused(kChanged));
    EXPECT_EQ(passes.load(), 1);
    EXPECT_EQ(dir.read("order.pdf"), swap_in);
    EXPECT_EQ(text_of(run_task(commands::read_range(file, "T", 18, 10))), refused(kChanged));
    EXPECT_EQ(passes.load(), 2);  // its digest tells
    ASSERT_TRUE(run_task(commands::read_file(file, "U")));
    EXPECT_EQ(text_of(run_task(commands::read_range(file, "U", 18, 10))), "OTHERORDER");
  }
}

// ---- tokens that go with the page ------------------------------------------------------

struct HeldOpen {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, let_go = false;
};
HeldOpen& held_open() {
  static HeldOpen h;
  return h;
}
void hold_open(const std::string& path) {
  if (!path.ends_with("/held.pdf")) return;
  auto& h = held_open();
  std::unique_lock lock(h.mutex);
  h.held = true;
  h.changed.notify_all();
  h.changed.wait(lock, [&] { return h.let_go; });
}

TEST(ReadTokens, ForgottenByThePageOrGoneWithIt) {
  TempFolder dir;
  const std::string order = pdf_holding("ORDER");
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf", "held.pdf"}) dir.write(name, order);
  const std::uint64_t page = test::fresh_page(), next = test::fresh_page();
  auto read = [&](const char* name, const char* token, std::uint64_t of) {
    return dispatch("read_file", {{"path", dir / name}, {"readToken", token}}, of);
  };
  EXPECT_EQ(bytes_text(answered(read("a.pdf", "A", page))), order);
  EXPECT_EQ(bytes_text(answered(read("b.pdf", "B", 0))), order);  // a caller without pages
  EXPECT_EQ(bytes_text(answered(read("c.pdf", "C", next))), order);

  // A read of the page under way when the page goes leaves nothing once it ends.
  platform::set_read_pause_for_testing(hold_open);
  struct Unset {
    ~Unset() { platform::set_read_pause_for_testing(nullptr); }
  } unset;
  auto held = read("held.pdf", "H", page);
  {
    auto& h = held_open();
    std::unique_lock lock(h.mutex);
    ASSERT_TRUE(h.changed.wait_for(lock, std::chrono::seconds(60), [&] { return h.held; }));
  }
  forget_page_reads(page);
  {
    auto& h = held_open();
    std::lock_guard lock(h.mutex);
    h.let_go = true;
  }
  held_open().changed.notify_all();
  EXPECT_EQ(bytes_text(answered(std::move(held))), order);

  auto range = [&](const char* name, const char* token) {
    return text_of(run_task(commands::read_range(dir / name, token, 0, 8)));
  };
  EXPECT_EQ(range("a.pdf", "A"), refused(kChanged));
  EXPECT_EQ(range("held.pdf", "H"), refused(kChanged));
  EXPECT_EQ(refused(run_task(commands::rename_file(dir / "a.pdf", "PO-1.pdf", "A")).error()), refused(kChanged));
  EXPECT_EQ(range("b.pdf", "B"), "%PDF-1.7");
  EXPECT_EQ(range("c.pdf", "C"), "%PDF-1.7");

  // The page forgets what it stops holding; tokens it never had are no matter.
  EXPECT_EQ(answered(dispatch("forget_read_tokens", {{"tokens", {"C", "unknown"}}}, next)).json, R"({"ok":true})");
  EXPECT_EQ(range("c.pdf", "C"), refused(kChanged));
  EXPECT_EQ(answered(dispatch("forget_read_tokens", {{"tokens", "C"}}, next)).rejected,
            "invalid args `tokens` for command `forget_read_tokens`: invalid type: string \"C\", expected a sequence "
            "of strings");
}

TEST(ReadRange, ArgumentsOfTheBridge) {
  TempFolder dir;
  dir.write("a.pdf", pdf_holding("A"));
  const std::string path = dir / "a.pdf";
  ASSERT_TRUE(answered(dispatch("read_file", {{"path", path}, {"readToken", "A"}, {"ranges", true}})).bytes);
  const struct {
    Json args;
    std::string answer;
  } cases[] = {
      {{{"path", path}, {"readToken", "A"}, {"offset", 1}, {"length", 3}}, "PDF"},
      {{{"path", path}, {"readToken", "A"}, {"offset", -1}, {"length", 3}},
       refused("invalid args `offset` for command `read_range`: invalid value: integer `-1`, expected an integer "
               "from 0")},
      {{{"path", path}, {"readToken", "A"}, {"offset", 1.5}, {"length", 3}},
       refused("invalid args `offset` for command `read_range`: invalid type: floating point `1.5`, expected an "
               "integer from 0")},
      {{{"path", path}, {"readToken", "A"}, {"offset", 0}},
       refused("invalid args `length` for command `read_range`: command read_range missing required key length")},
      {{{"path", path}, {"offset", 0}, {"length", 3}},
       refused("invalid args `readToken` for command `read_range`: command read_range missing required key "
               "readToken")},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_text(answered(dispatch("read_range", c.args))), c.answer) << c.args;
  EXPECT_EQ(answered(dispatch("read_file", {{"path", path}, {"ranges", "yes"}})).rejected,
            "invalid args `ranges` for command `read_file`: invalid type: string \"yes\", expected an optional "
            "boolean");
}

// ---- whole reads within the budget ---------------------------------------------------------

TEST(ReadBudgetOfReads, AHeldAnswerWaitsForItsLeaseBeforeItReadsAndRangesNeverWait) {
  TempFolder dir;
  const std::string order = pdf_holding("ORDER");
  dir.write("small.pdf", order);
  std::string two_mib = order;
  two_mib.resize(2 * kMiB, ' ');
  dir.write("order.pdf", two_mib);
  dir.write("range.pdf", two_mib);
  ASSERT_TRUE(answered(dispatch("read_file", {{"path", dir / "range.pdf"}, {"readToken", "R"}})).bytes);
  ReadBudget& budget = read_budget();
  const auto at_start = budget.counts();
  ASSERT_EQ(at_start.waiting, 0u);

  passes = 0;
  swap_in.clear();
  platform::set_read_pause_for_testing(count_and_swap);
  struct Unset {
    ~Unset() { platform::set_read_pause_for_testing(nullptr); }
  } unset;
  std::optional<ReadLease> all = budget.lease_now(at_start.budget);
  auto waiting = dispatch("read_file", {{"path", dir / "order.pdf"}});
  // Bounded only so that a fault fails instead of hanging.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (budget.counts().waiting == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the read never asked for its lease";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Nothing of it read while it waits; answers of 1 MiB at most and range reads go on.
  EXPECT_EQ(passes.load(), 0);
  EXPECT_EQ(bytes_text(answered(dispatch("read_file", {{"path", dir / "small.pdf"}}))), order);
  EXPECT_EQ(answered(dispatch("read_range", {{"path", dir / "range.pdf"}, {"readToken", "R"}, {"offset", 0},
                                             {"length", kMiB}}))
                .bytes->size(),
            kMiB);
  auto longer = answered(dispatch("read_range", {{"path", dir / "range.pdf"}, {"readToken", "R"}, {"offset", 0},
                                                 {"length", 2 * kMiB}}));
  ASSERT_TRUE(longer.bytes);
  EXPECT_EQ(longer.bytes->size(), 2 * kMiB);
  longer = {};  // its lease ends with its bytes
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  all.reset();
  Answer got = answered(std::move(waiting));
  ASSERT_TRUE(got.bytes);
  EXPECT_EQ(got.bytes->size(), 2 * kMiB);
  EXPECT_EQ(passes.load(), 1);
  // Its lease goes with its bytes until they are dropped.
  EXPECT_EQ(budget.counts().held, at_start.held + 2 * kMiB);
  got = {};
  EXPECT_EQ(budget.counts().held, at_start.held);
}

}  // namespace
}  // namespace velcor
