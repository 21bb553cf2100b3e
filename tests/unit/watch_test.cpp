#include "lib/json.hpp"
#include "support/driver.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velcor {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::TempFolder;

// Announcements come 800 ms to about 1 s after the first change; the upper bound
// leaves ample room for a machine loaded by parallel test runs.
constexpr milliseconds kEarliest{800};
constexpr milliseconds kLatest{10000};
// How long to go on collecting once every expected path is in: repeats and
// strays would come with the same settling.
constexpr milliseconds kAfter{1500};

struct Seen {
  std::string path;
  Clock::time_point at;
};

class WatchSession {
 public:
  WatchSession() = default;
  ~WatchSession() { driver_.finish(); }

  int pid() const { return driver_.pid(); }
  void send(int id, const char* cmd, Json args = Json::object()) {
    driver_.send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
  }
  // Reads until the answer of `id` arrives; events seen meanwhile are kept.
  Json answer(int id) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!answers_.count(id) && Clock::now() < deadline) read_one(deadline);
    return answers_.count(id) ? answers_[id] : Json();
  }
  // Every event until each of `expected` has been announced (or kLatest has
  // passed), and for kAfter more.
  std::vector<Seen> announcements(const std::map<std::string, Clock::time_point>& expected) {
    auto until = Clock::now() + kLatest;
    auto all_in = [&] {
      for (const auto& [path, when] : expected) {
        bool seen = false;
        for (const Seen& e : events_) seen = seen || e.path == path;
        if (!seen) return false;
      }
      return true;
    };
    while (!all_in() && Clock::now() < until) read_one(until);
    return events_for(kAfter);
  }
  // Every event from now until `d` has passed.
  std::vector<Seen> events_for(milliseconds d) {
    auto until = Clock::now() + d;
    while (Clock::now() < until) read_one(until);
    std::vector<Seen> out = std::move(events_);
    events_.clear();
    return out;
  }

 private:
  void read_one(Clock::time_point until) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    Json line = driver_.next(left);
    if (line.is_null()) return;
    if (line.contains("event")) {
      EXPECT_EQ(line["event"], "watch-new-file");
      events_.push_back({line["payload"].get<std::string>(), Clock::now()});
    } else if (line.contains("id")) {
      answers_[line["id"].get<int>()] = line;
    }
  }

  test::Driver driver_;
  std::map<int, Json> answers_;
  std::vector<Seen> events_;
};

void touch(const std::string& path, const std::string& content = "%PDF-1.4\n") {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << content;
}

// Each path in `expected` announced exactly once, in time; nothing else announced.
void expect_announced(const std::vector<Seen>& seen, const std::map<std::string, Clock::time_point>& expected) {
  std::map<std::string, int> count;
  for (const Seen& s : seen) {
    ++count[s.path];
    auto it = expected.find(s.path);
    if (it == expected.end()) {
      ADD_FAILURE() << "unexpected announcement of " << s.path;
      continue;
    }
    auto delay = std::chrono::duration_cast<milliseconds>(s.at - it->second);
    EXPECT_GE(delay, kEarliest) << s.path;
    EXPECT_LE(delay, kLatest) << s.path;
  }
  for (const auto& [path, when] : expected) EXPECT_EQ(count[path], 1) << path;
}

const Json kOk = Json::parse(R"({"ok": true})");
const Json kNotFound = Json::parse(R"({"error": "Folder not found", "ok": false})");

TEST(FolderWatch, AnnouncesSettledPdfsOnceAndFollowsStartAndStop) {
  TempFolder w;
  TempFolder w2;
  std::filesystem::create_directory(w / "sub");
  touch(w / "old.PDF");
  touch(w / "tomove.tmp");
  touch(w / "rename-a.pdf");
  touch(w / "attr.pdf");

  WatchSession s;
  s.send(1, "watch_start", {{"folder", w.path()}});
  ASSERT_EQ(s.answer(1)["resolved"], kOk);

  // One burst of changes; only the PDFs still there after settling count.
  std::map<std::string, Clock::time_point> expected;
  auto now = [] { return Clock::now(); };
  expected[w / "a.pdf"] = now();
  touch(w / "a.pdf");
  expected[w / "B.PDF"] = now();
  touch(w / "B.PDF");
  touch(w / "c.pdf.tmp");
  std::filesystem::create_directory(w / "x.pdf");
  touch(w / ".pdf");
  touch(w / "sub/d.pdf");
  touch(w / "e.pdf");
  std::filesystem::remove(w / "e.pdf");
  expected[w / "f.pdf"] = now();
  std::filesystem::rename(w / "tomove.tmp", w / "f.pdf");
  expected[w / "old.PDF"] = now();
  touch(w / "old.PDF", "more");
  expected[w / "attr.pdf"] = now();  // attributes only, content untouched
  std::filesystem::permissions(w / "attr.pdf", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  expected[w / "g.pdf"] = now();
  s.send(2, "rename_file", {{"sourcePath", w / "rename-a.pdf"}, {"newFilename", "g.pdf"}});
  expect_announced(s.announcements(expected), expected);
  EXPECT_EQ(s.answer(2)["resolved"], (Json{{"dest", w / "g.pdf"}, {"ok", true}}));

  // A later change announces again; a failed start leaves the running watch alone.
  s.send(3, "watch_start", {{"folder", w / "missing"}});
  s.send(4, "watch_start", {{"folder", ""}});
  EXPECT_EQ(s.answer(3)["resolved"], kNotFound);
  EXPECT_EQ(s.answer(4)["resolved"], kNotFound);
  expected = {{w / "a.pdf", now()}};
  touch(w / "a.pdf", "again");
  expect_announced(s.announcements(expected), expected);

  // A new start replaces the watch: the old folder goes quiet.
  s.send(5, "watch_start", {{"folder", w2.path()}});
  ASSERT_EQ(s.answer(5)["resolved"], kOk);
  touch(w / "after.pdf");
  expected = {{w2 / "new.pdf", now()}};
  touch(w2 / "new.pdf");
  expect_announced(s.announcements(expected), expected);

  // Stopped (twice is fine): nothing more, not even for a change seen just before.
  touch(w2 / "pending.pdf");
  s.send(6, "watch_stop");
  s.send(7, "watch_stop");
  EXPECT_EQ(s.answer(6)["resolved"], kOk);
  EXPECT_EQ(s.answer(7)["resolved"], kOk);
  touch(w2 / "late.pdf");
  expect_announced(s.events_for(milliseconds(1200)), {});
}

// A writer is known by its close: the file is announced again when a writer
// closes it, also without a further write; a reader's close says nothing.
TEST(FolderWatch, AWritersCloseAnnouncesTheFileAgain) {
  TempFolder w;
  touch(w / "read.pdf");
  touch(w / "idle.pdf");
  WatchSession s;
  s.send(1, "watch_start", {{"folder", w.path()}});
  ASSERT_EQ(s.answer(1)["resolved"], kOk);

  const int writer = ::open((w / "held.pdf").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(writer, 0);
  std::map<std::string, Clock::time_point> expected = {{w / "held.pdf", Clock::now()}};
  ASSERT_EQ(::write(writer, "%PDF-1.4\n", 9), 9);
  expect_announced(s.announcements(expected), expected);

  // Closed after a pause: announced again, as is a file opened for writing and closed untouched.
  const int idle = ::open((w / "idle.pdf").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(idle, 0);
  expected = {{w / "held.pdf", Clock::now()}, {w / "idle.pdf", Clock::now()}};
  ::close(writer);
  ::close(idle);
  // Read and closed: nothing.
  { std::ifstream(w / "read.pdf").get(); }
  expect_announced(s.announcements(expected), expected);
}

TEST(FolderWatch, StopWithoutWatchAndStartOnAFile) {
  TempFolder w;
  touch(w / "single.pdf");
  WatchSession s;
  s.send(1, "watch_stop");
  EXPECT_EQ(s.answer(1)["resolved"], kOk);
  // An existing file passes the check and is watched as given.
  s.send(2, "watch_start", {{"folder", w / "single.pdf"}});
  EXPECT_EQ(s.answer(2)["resolved"], kOk);
  std::map<std::string, Clock::time_point> expected{{w / "single.pdf", Clock::now()}};
  touch(w / "single.pdf", "changed");
  expect_announced(s.announcements(expected), expected);
  s.send(3, "watch_stop");
  EXPECT_EQ(s.answer(3)["resolved"], kOk);
}

TEST(FolderWatch, NamesThatAreNotTextAndWhatIsNotAFileAreNotAnnounced) {
  TempFolder w;
  const std::string not_text = w / "\xFF.pdf";            // shown as U+FFFD it would name the next one
  const std::string replacement = w / "\xEF\xBF\xBD.pdf";  // a real U+FFFD in the name
  touch(not_text);
  touch(replacement);
  WatchSession s;
  s.send(1, "watch_start", {{"folder", w.path()}});
  ASSERT_EQ(s.answer(1)["resolved"], kOk);
  touch(not_text, "changed");
  ASSERT_EQ(mkfifo((w / "x.pdf").c_str(), 0600), 0);
  std::map<std::string, Clock::time_point> expected{{replacement, Clock::now()}};
  touch(replacement, "changed");
  expect_announced(s.announcements(expected), expected);
}

TEST(FolderWatch, QueueOverflowLosesNoNewPdf) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  limit_file >> limit;
  if (limit <= 0 || limit > 40000) GTEST_SKIP() << "the kernel queue holds " << limit << " events";
  // Each file gives a create and a modify event: this many overflow the queue.
  const long files = limit / 2 + 1000;

  TempFolder w;
  touch(w / "before.pdf");
  WatchSession s;
  s.send(1, "watch_start", {{"folder", w.path()}});
  ASSERT_EQ(s.answer(1)["resolved"], kOk);
  // Long enough for before.pdf to lie before the last quiet moment the watch saw.
  EXPECT_TRUE(s.events_for(milliseconds(1000)).empty());
  // The driver is stopped while the files are made, so the kernel's queue overflows.
  ASSERT_EQ(kill(s.pid(), SIGSTOP), 0);
  std::set<std::string> made;
  for (long i = 0; i < files; ++i) {
    const std::string path = w / ("n" + std::to_string(i) + ".pdf");
    touch(path);
    made.insert(path);
  }
  touch(w / "skip.txt");
  ASSERT_EQ(kill(s.pid(), SIGCONT), 0);

  std::map<std::string, int> count;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (count.size() < made.size() && Clock::now() < deadline) {
    for (const Seen& seen : s.events_for(milliseconds(500))) ++count[seen.path];
  }
  for (const Seen& seen : s.events_for(milliseconds(1500))) ++count[seen.path];  // no repeats come later
  std::size_t missing = 0;
  for (const std::string& path : made) missing += count.count(path) == 0;
  EXPECT_EQ(missing, 0u);
  for (const auto& [path, n] : count) {
    EXPECT_TRUE(made.count(path)) << "unexpected announcement of " << path;
    EXPECT_EQ(n, 1) << path;
  }
}

}  // namespace
}  // namespace velcor
