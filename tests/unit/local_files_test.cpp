#include "commands/commands.hpp"
#include "lib/runtime.hpp"
#include "platform/core/files.hpp"
#include "platform/core/unique_fd.hpp"
#include "support/driver.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

namespace velcor {
namespace {

using test::TempFolder;

Json request(int id, const char* cmd, Json args = Json::object()) {
  return {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

// Runs each request in one driver and gives the settlements in request order.
std::vector<Json> run(const std::vector<Json>& requests, const std::vector<std::string>& env = {}) {
  test::Driver driver(env);
  for (const auto& r : requests) driver.send(r);
  std::vector<Json> lines;
  EXPECT_EQ(driver.finish(&lines), 0);
  std::vector<Json> out;
  for (const auto& r : requests) out.push_back(test::settlement(lines, r["id"]));
  return out;
}

TEST(ReadFile, WholeContentAsByteValues) {
  TempFolder dir;
  dir.write("empty", "");
  dir.write("zero", std::string(1, '\0'));
  dir.write("ff", "\xFF");
  dir.write("doc.pdf", "%PDF-1.7\n");
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 256);
  dir.write("big", big);
  auto out = run({
      request(1, "read_file", {{"path", dir / "empty"}}),
      request(2, "read_file", {{"path", dir / "zero"}}),
      request(3, "read_file", {{"path", dir / "ff"}}),
      request(4, "read_file", {{"path", dir / "doc.pdf"}}),
      request(5, "read_file", {{"path", dir / "missing.pdf"}}),
      request(6, "read_file", {{"path", dir.path()}}),
      request(7, "read_file", {{"path", dir / "big"}}),
  });
  EXPECT_EQ(out[0]["resolved"], Json::array());
  EXPECT_EQ(out[1]["resolved"], Json::parse("[0]"));
  EXPECT_EQ(out[2]["resolved"], Json::parse("[255]"));
  EXPECT_EQ(out[3]["resolved"], Json::parse("[37,80,68,70,45,49,46,55,10]"));
  EXPECT_EQ(out[4]["rejected"], "No such file or directory (os error 2)");
  EXPECT_EQ(out[5]["rejected"], "Is a directory (os error 21)");
  ASSERT_EQ(out[6]["resolved"].size(), big.size());
  for (std::size_t i = 0; i < big.size(); i += 997) {
    EXPECT_EQ(out[6]["resolved"][i].get<int>(), static_cast<unsigned char>(big[i])) << i;
  }
}

// What one inotify descriptor has reported so far.
struct SeenEvents {
  int fd;
  std::uint32_t seen = 0;

  // Waits (up to 10 s) until an event with a bit of `mask` has come.
  bool wait(std::uint32_t mask) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(seen & mask)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        seen |= event->mask;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return true;
  }
};

TEST(ReadFile, AFileGrowingWhileItIsReadEndsAtItsSizeAtTheOpen) {
  TempFolder dir;
  const std::string file = dir / "growing.pdf";
  constexpr off_t kStart = 16 << 20, kStep = 16 << 20;
  std::string head(1 << 20, '\0');
  for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<char>(i * 7 % 251 + 1);
  dir.write("growing.pdf", head);
  // The file grows without using the disk: what follows the head is a hole.
  platform::UniqueFd grow(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(grow.fd, 0);
  ASSERT_EQ(::ftruncate(grow.fd, kStart), 0);
  platform::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_GE(watch.fd, 0);
  ASSERT_GE(::inotify_add_watch(watch.fd, file.c_str(), IN_OPEN | IN_ACCESS), 0);

  // It grows once the reader has opened it, and much faster than anything
  // reads it once the reader's first read has ended.
  std::atomic<off_t> after_first_read{-1};
  std::thread writer([&] {
    SeenEvents events{watch.fd};
    off_t size = kStart;
    if (!events.wait(IN_OPEN) || ::ftruncate(grow.fd, size += kStep) != 0) return;
    if (!events.wait(IN_ACCESS)) return;
    after_first_read = size;
    for (int i = 0; i < 4; ++i) {
      if (::ftruncate(grow.fd, size += kStep) != 0) return;
    }
  });
  auto bytes = platform::read_whole_file(file);
  writer.join();
  ASSERT_TRUE(bytes) << bytes.error();
  ASSERT_GT(after_first_read.load(), 0) << "the reader was not seen";
  // Its size was taken at the open, before its first read ended.
  EXPECT_GE(bytes->size(), static_cast<std::size_t>(kStart));
  EXPECT_LE(bytes->size(), static_cast<std::size_t>(after_first_read.load()));
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes->begin(), [](char a, std::uint8_t b) {
    return static_cast<std::uint8_t>(a) == b;
  }));
  EXPECT_TRUE(std::all_of(bytes->begin() + static_cast<std::ptrdiff_t>(head.size()), bytes->end(),
                          [](std::uint8_t b) { return b == 0; }));
}

TEST(RenameFile, InPlaceCaseOnlyNoOverwriteAndRefusals) {
  TempFolder dir;
  dir.write("same.pdf", "same");
  dir.write("a.pdf", "a");
  dir.write("move.pdf", "move");
  dir.write("keep.pdf", "keep");
  dir.write("other.pdf", "other");
  const std::string slashed = dir.path() + "//move.pdf";
  auto out = run({
      request(1, "rename_file", {{"sourcePath", dir / "same.pdf"}, {"newFilename", "same.pdf"}}),
      request(2, "rename_file", {{"sourcePath", dir / "a.pdf"}, {"newFilename", "A.pdf"}}),
      request(3, "rename_file", {{"sourcePath", slashed}, {"newFilename", "moved.pdf"}}),
      request(4, "rename_file", {{"sourcePath", dir / "keep.pdf"}, {"newFilename", "other.pdf"}}),
      request(5, "rename_file", {{"sourcePath", dir / "gone.pdf"}, {"newFilename", "x.pdf"}}),
      request(6, "rename_file", {{"sourcePath", ""}, {"newFilename", "x.pdf"}}),
      request(7, "rename_file", {{"sourcePath", "/"}, {"newFilename", "x.pdf"}}),
      request(8, "rename_file", {{"sourcePath", dir / "other.pdf"}, {"newFilename", "no/such/x.pdf"}}),
  });
  EXPECT_EQ(out[0]["resolved"], (Json{{"dest", dir / "same.pdf"}, {"ok", true}}));
  EXPECT_EQ(dir.read("same.pdf"), "same");

  EXPECT_EQ(out[1]["resolved"], (Json{{"dest", dir / "A.pdf"}, {"ok", true}}));
  EXPECT_EQ(dir.read("A.pdf"), "a");
  EXPECT_FALSE(dir.exists("a.pdf"));

  EXPECT_EQ(out[2]["resolved"], (Json{{"dest", dir.path() + "/moved.pdf"}, {"ok", true}}));
  EXPECT_EQ(dir.read("moved.pdf"), "move");

  // Never onto another file: both stay as they were.
  EXPECT_EQ(out[3]["rejected"], "File exists (os error 17)");
  EXPECT_EQ(dir.read("keep.pdf"), "keep");
  EXPECT_EQ(dir.read("other.pdf"), "other");

  EXPECT_EQ(out[4]["rejected"], "No such file or directory (os error 2)");
  EXPECT_EQ(out[5]["rejected"], "Invalid path");
  EXPECT_EQ(out[6]["rejected"], "Invalid path");
  EXPECT_EQ(out[7]["rejected"], "No such file or directory (os error 2)");
  EXPECT_EQ(dir.read("other.pdf"), "other");
}

TEST(Dialogs, PickedCancelledAndFailed) {
  const std::string files = R"(["/home/u/a.pdf", "/home/u/notes.txt", "rel/b.PDF"])";
  auto picked = run({request(1, "pick_files"), request(2, "pick_folder")},
                    {"VELCOR_BRIDGE_PICK_FILES=" + files, "VELCOR_BRIDGE_PICK_FOLDER=/home/u/in box"});
  EXPECT_EQ(picked[0]["resolved"], Json::parse(files));
  EXPECT_EQ(picked[1]["resolved"], "/home/u/in box");

  auto cancelled = run({request(1, "pick_files"), request(2, "pick_folder")},
                       {"VELCOR_BRIDGE_PICK_FILES=cancel", "VELCOR_BRIDGE_PICK_FOLDER=cancel"});
  EXPECT_EQ(cancelled[0]["resolved"], Json::array());
  EXPECT_EQ(cancelled[1]["resolved"], nullptr);

  // The host's own failure text is the answer.
  auto failed = run({request(1, "pick_files"), request(2, "pick_folder")});
  EXPECT_EQ(failed[0]["rejected"], "no file dialog in the headless driver");
  EXPECT_EQ(failed[1]["rejected"], "no file dialog in the headless driver");
}

TEST(Dialogs, WindowWithoutDialogServiceAnswersAText) {
  auto run_task = [](commands::Task task) { return asio::co_spawn(task_pool(), std::move(task), asio::use_future).get(); };
  WindowHandle bare{"main", nullptr};
  EXPECT_EQ(run_task(commands::pick_files(bare)).error(), "The file dialog service is not available");
  auto host = std::make_shared<AppHost>();  // no pickers lent
  EXPECT_EQ(run_task(commands::pick_folder(WindowHandle{"main", host})).error(),
            "The file dialog service is not available");
}

TEST(LocalFiles, NulInAPathOrNameIsRefusedBeforeAnythingIsTouched) {
  TempFolder dir;
  dir.write("p.txt", "p");
  dir.write("z", "other");  // what a path cut at the NUL would name
  const std::string nul_name("z\0.txt", 6);
  auto out = run({
      request(1, "rename_file", {{"sourcePath", dir / "p.txt"}, {"newFilename", nul_name}}),
      request(2, "rename_file", {{"sourcePath", dir / "p.txt" + std::string("\0x", 2)}, {"newFilename", "q.txt"}}),
      request(3, "read_file", {{"path", dir / "z" + std::string("\0.txt", 5)}}),
      request(4, "watch_start", {{"folder", dir.path() + std::string("\0/sub", 5)}}),
  });
  EXPECT_EQ(out[0]["rejected"], "The new file name holds a NUL character");
  EXPECT_EQ(out[1]["rejected"], "The path holds a NUL character");
  EXPECT_EQ(out[2]["rejected"], "The path holds a NUL character");
  EXPECT_EQ(out[3]["resolved"], Json::parse(R"({"error": "Folder not found", "ok": false})"));
  EXPECT_EQ(dir.read("p.txt"), "p");
  EXPECT_EQ(dir.read("z"), "other");
  EXPECT_FALSE(dir.exists("q.txt"));
}

TEST(ReadFile, WhatIsNotARegularFileIsRefusedAtOnce) {
  TempFolder dir;
  // More FIFOs without a writer than the blocking pool has threads: none may hold one.
  std::vector<Json> requests;
  for (int i = 0; i < 40; ++i) {
    const std::string fifo = dir / ("f" + std::to_string(i) + ".pdf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    requests.push_back(request(i, "read_file", {{"path", fifo}}));
  }
  dir.write("after.pdf", "%PDF");
  requests.push_back(request(100, "read_file", {{"path", "/dev/zero"}}));
  requests.push_back(request(101, "read_file", {{"path", "/dev/null"}}));
  requests.push_back(request(102, "read_file", {{"path", dir / "after.pdf"}}));
  const auto started = std::chrono::steady_clock::now();
  auto out = run(requests);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const std::string refusal(platform::kNotRegularFile);
  for (std::size_t i = 0; i < 42; ++i) EXPECT_EQ(out[i]["rejected"], refusal) << i;
  EXPECT_EQ(out[42]["resolved"], Json::parse("[37,80,68,70]"));
}

TEST(Dialogs, PathsThatAreNotTextAreLeftOut) {
  // "\xFF.pdf" shown as U+FFFD would name another file, "\uFFFD.pdf": it is never answered.
  auto host = std::make_shared<AppHost>();
  host->pick_files = [](const FileFilter&) -> std::expected<std::vector<std::string>, std::string> {
    return std::vector<std::string>{"/in/\xFF.pdf", "/in/\xEF\xBF\xBD.pdf", "/in/a\xC3.pdf", "/in/b.pdf"};
  };
  host->pick_folder = []() -> std::expected<std::optional<std::string>, std::string> {
    return std::optional<std::string>{"/in/\xFE"};
  };
  auto run_task = [](commands::Task task) { return asio::co_spawn(task_pool(), std::move(task), asio::use_future).get(); };
  WindowHandle window{"main", host};
  EXPECT_EQ(run_task(commands::pick_files(window)).value(), Json::parse(R"(["/in/\ufffd.pdf", "/in/b.pdf"])"));
  EXPECT_EQ(run_task(commands::pick_folder(window)).value(), nullptr);
}

}  // namespace
}  // namespace velcor
