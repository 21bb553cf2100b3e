/*
 * Exercises the local file commands: whole-file reads answered as byte arrays, renames within a
 * folder, file dialogs, and the rule that a rename after a read must find the file that read saw.
 * Requests go either through the headless driver's JSON lines or by running command coroutines
 * directly on the task pool. A read records an identity for its exact path text, and optionally
 * under a read token. A rename compares with that record and refuses when the path now names
 * another inode or differs in size, modification time, change time or bytes. Tests that change a
 * file mid-read install a hook with set_read_pause_for_testing and clear it again afterwards.
 */
#include "commands/commands.hpp"
#include "lib/runtime.hpp"
#include "platform/core/files.hpp"
#include "platform/core/read_identity.hpp"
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
#include <condition_variable>
#include <mutex>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace velcor {
namespace {

using test::TempFolder;

// Builds one bridge request; the id ties the settlement back to it, and args default to an empty
// object.
Json request(int id, const char* cmd, Json args = Json::object()) {
  return {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

// Runs each request in one driver and gives the settlements in request order.
std::vector<Json> run(const std::vector<Json>& requests, const std::vector<std::string>& env = {}) {
  // env holds NAME=value entries for the driver; the dialog tests use them to script the pickers.
  test::Driver driver(env);
  for (const auto& r : requests) driver.send(r);
  std::vector<Json> lines;
  // The driver must exit with 0. The settlements are then picked out of all output lines by id, so
  // their order on the wire does not matter.
  EXPECT_EQ(driver.finish(&lines), 0);
  std::vector<Json> out;
  for (const auto& r : requests) out.push_back(test::settlement(lines, r["id"]));
  return out;
}

// An answer is a JSON array with one number from 0 to 255 per byte, so NUL and 0xFF survive. The
// 300000-byte file uses the pattern i*7 mod 256 and is sampled every 997th byte rather than
// compared whole.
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
  // Failures are rejected with the system's message and errno number, and a folder given as the
  // path is one of them.
  EXPECT_EQ(out[4]["rejected"], "No such file or directory (os error 2)");
  EXPECT_EQ(out[5]["rejected"], "Is a directory (os error 21)");
  ASSERT_EQ(out[6]["resolved"].size(), big.size());
  for (std::size_t i = 0; i < big.size(); i += 997) {
    EXPECT_EQ(out[6]["resolved"][i].get<int>(), static_cast<unsigned char>(big[i])) << i;
  }
}

// What one inotify descriptor has reported so far.
struct SeenEvents {
  // A non-blocking inotify descriptor owned by the caller; the struct only reads from it.
  int fd;
  // OR of every event mask read so far, so an event seen once also satisfies later waits for the
  // same bit.
  std::uint32_t seen = 0;

  // Waits (up to 10 s) until an event with a bit of `mask` has come.
  bool wait(std::uint32_t mask) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(seen & mask)) {
      // The time left is recomputed on each pass, so repeated wakeups without the awaited bit
      // still stop at the 10 s deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      // A timeout or an interrupted poll loops back to the deadline check instead of reading.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      // Aligned for inotify_event so records can be read in place. Each record is the fixed header
      // plus len bytes of name, and "at" steps over both.
      alignas(inotify_event) char buffer[4096];
      // On the non-blocking descriptor a read that finds nothing returns -1, which the loop
      // condition skips.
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

// read_whole_file must stop at the size it saw at the open even though the file keeps growing.
// kStart and kStep are 16 MiB (16 << 20). The 1 MiB head uses i*7 mod 251 + 1, so every byte is 1
// to 251 and never zero, and cannot be mistaken for the hole after it.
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
  // The size is now 16 MiB: 1 MiB of head and 15 MiB of hole.
  ASSERT_EQ(::ftruncate(grow.fd, kStart), 0);
  platform::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_GE(watch.fd, 0);
  // IN_OPEN and IN_ACCESS on the file let the writer thread follow the reader's open and first
  // read without any hook inside the reader.
  ASSERT_GE(::inotify_add_watch(watch.fd, file.c_str(), IN_OPEN | IN_ACCESS), 0);

  // It grows once the reader has opened it, and much faster than anything
  // reads it once the reader's first read has ended.
  std::atomic<off_t> after_first_read{-1};
  std::thread writer([&] {
    SeenEvents events{watch.fd};
    off_t size = kStart;
    // After the open the file becomes 32 MiB. A failure returns early and leaves after_first_read
    // at -1, which the assert after the join reports.
    if (!events.wait(IN_OPEN) || ::ftruncate(grow.fd, size += kStep) != 0) return;
    if (!events.wait(IN_ACCESS)) return;
    // Stored before four more 16 MiB steps that bring the file to 96 MiB.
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
  // Everything past the head came from ftruncate and must read as zero.
  EXPECT_TRUE(std::all_of(bytes->begin() + static_cast<std::ptrdiff_t>(head.size()), bytes->end(),
                          [](std::uint8_t b) { return b == 0; }));
}

// The new name always lands in the source's folder. The same name answers ok with nothing moved, a
// case-only change goes through, and a doubled slash in the source still gives a dest joined with
// one slash.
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
  // An empty path and the root have no file name to rename, so both get the fixed "Invalid path"
  // text rather than an errno message.
  EXPECT_EQ(out[5]["rejected"], "Invalid path");
  EXPECT_EQ(out[6]["rejected"], "Invalid path");
  // A name with slashes points into folders that do not exist, so the move fails with ENOENT and
  // other.pdf stays as it was.
  EXPECT_EQ(out[7]["rejected"], "No such file or directory (os error 2)");
  EXPECT_EQ(dir.read("other.pdf"), "other");
}

// The headless driver answers the pickers from environment variables: a JSON list of files, a
// folder path with a space kept whole, or "cancel". Cancel gives an empty array for files and null
// for a folder.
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
  // Runs one command coroutine on the task pool and blocks on its future for the result.
  auto run_task = [](commands::Task task) { return asio::co_spawn(task_pool(), std::move(task), asio::use_future).get(); };
  WindowHandle bare{"main", nullptr};
  EXPECT_EQ(run_task(commands::pick_files(bare)).error(), "The file dialog service is not available");
  auto host = std::make_shared<AppHost>();  // no pickers lent
  EXPECT_EQ(run_task(commands::pick_folder(WindowHandle{"main", host})).error(),
            "The file dialog service is not available");
}

// A path or a new name with an embedded NUL gets its own refusal text, so the path cut at the NUL,
// "z", is never read, renamed or overwritten.
TEST(LocalFiles, NulInAPathOrNameIsRefusedBeforeAnythingIsTouched) {
  TempFolder dir;
  dir.write("p.txt", "p");
  dir.write("z", "other");  // what a path cut at the NUL would name
  // The explicit length 6 keeps the NUL and the ".txt" after it.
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
  // watch_start reports this refusal inside a resolved answer with ok false rather than rejecting.
  EXPECT_EQ(out[3]["resolved"], Json::parse(R"({"error": "Folder not found", "ok": false})"));
  EXPECT_EQ(dir.read("p.txt"), "p");
  EXPECT_EQ(dir.read("z"), "other");
  EXPECT_FALSE(dir.exists("q.txt"));
}

// Each FIFO has no writer, so opening it for reading would block. Every read must be refused at
// once, as must /dev/zero and /dev/null, and a regular file read after all of them must still be
// answered.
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
  // If any FIFO held a pool thread, 40 of them would stall the later reads well past this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const std::string refusal(platform::kNotRegularFile);
  // Settlements 0 to 39 are the FIFOs and 40 and 41 the two devices; 42 is after.pdf.
  for (std::size_t i = 0; i < 42; ++i) EXPECT_EQ(out[i]["rejected"], refusal) << i;
  EXPECT_EQ(out[42]["resolved"], Json::parse("[37,80,68,70]"));
}

TEST(Dialogs, PathsThatAreNotTextAreLeftOut) {
  // "\xFF.pdf" shown as U+FFFD would name another file, "\uFFFD.pdf": it is never answered.
  auto host = std::make_shared<AppHost>();
  // The list mixes a lone 0xFF byte, a real U+FFFD, a cut-off UTF-8 sequence and a plain name.
  // Only the two valid UTF-8 paths come back, in their order.
  host->pick_files = [](const FileFilter&) -> std::expected<std::vector<std::string>, std::string> {
    return std::vector<std::string>{"/in/\xFF.pdf", "/in/\xEF\xBF\xBD.pdf", "/in/a\xC3.pdf", "/in/b.pdf"};
  };
  host->pick_folder = []() -> std::expected<std::optional<std::string>, std::string> {
    return std::optional<std::string>{"/in/\xFE"};
  };
  auto run_task = [](commands::Task task) { return asio::co_spawn(task_pool(), std::move(task), asio::use_future).get(); };
  WindowHandle window{"main", host};
  EXPECT_EQ(run_task(commands::pick_files(window)).value(), Json::parse(R"(["/in/\ufffd.pdf", "/in/b.pdf"])"));
  // A folder path that is not valid UTF-8 is answered as null, the same answer as a cancelled
  // dialog.
  EXPECT_EQ(run_task(commands::pick_folder(window)).value(), nullptr);
}

// ---- a rename after a read: the path must still name what was read ------------------------

CommandResult run_task(commands::Task task) {
  // Waits on the coroutine's future, so each command is over before the test's next step.
  return asio::co_spawn(task_pool(), std::move(task), asio::use_future).get();
}

// Overwrites from offset 0 without truncating, so the inode stays, and so does the size when the
// content has the same length.
void write_in_place(const std::string& path, const std::string& content) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(fd.fd, 0);
  ASSERT_EQ(::pwrite(fd.fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
}

// Returns the full nanosecond modification time, so set_mtime can put it back exactly.
timespec mtime_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

void set_mtime(const std::string& path, timespec mtime) {
  // UTIME_OMIT leaves the access time alone, and only the modification time is set. Setting it
  // still moves the change time.
  const timespec times[2] = {{0, UTIME_OMIT}, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// File times come from a coarse clock: until it has passed the file's change
// time, a change may leave that time as it was.
void wait_for_clock_past_change_of(const std::string& path) {
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    // Returns once the coarse real-time clock is strictly past the file's change time, so the next
    // write gets a later ctime.
    if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) return;
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the clock did not move";
    std::this_thread::yield();
  }
}

// The text a rename answers when the path no longer names what was read.
const std::string kChanged(platform::kChangedSinceRead);

// Each case reads order.pdf unless read_first is false, applies the change, then renames to
// PO-1.pdf. A refusal must leave the source with the changed content and create no target. Reading
// again then records the new identity, and the same rename succeeds.
TEST(RenameAfterRead, RefusedOnceThePathNoLongerNamesWhatWasRead) {
  struct Case {
    const char* what;
    bool read_first;
    std::function<void(test::TempFolder&, const std::string& file)> change;  // after the read
    bool renamed;
    std::string left_at_source;  // what the source path holds after a refusal
  };
  const std::vector<Case> cases = {
      {"unchanged", true, nullptr, true, ""},
      {"replaced by rename (another inode, same size)", true,
       [](test::TempFolder& dir, const std::string& file) {
         // NEXT-ORDER and FIRSTORDER are both 10 bytes, so only the new inode tells.
         dir.write("next.tmp", "NEXT-ORDER");
         ASSERT_EQ(::rename((dir / "next.tmp").c_str(), file.c_str()), 0);
       },
       false, "NEXT-ORDER"},
      {"rewritten in place with another size", true,
       [](test::TempFolder&, const std::string& file) {
         // LONGER-ORDER is 12 bytes against the 10 recorded, so the size tells.
         std::ofstream(file, std::ios::binary | std::ios::trunc) << "LONGER-ORDER";
       },
       false, "LONGER-ORDER"},
      {"rewritten in place, same size, another modification time", true,
       [](test::TempFolder&, const std::string& file) {
         // Same inode and size; the modification time is set 100 s before the recorded one, so it
         // differs.
         timespec m = mtime_of(file);
         write_in_place(file, "SAME-SIZE!");
         m.tv_sec -= 100;
         set_mtime(file, m);
       },
       false, "SAME-SIZE!"},
      {"rewritten in place, same size, modification time put back", true,
       [](test::TempFolder&, const std::string& file) {
         const timespec m = mtime_of(file);
         // Without this wait, the in-place write could land in the same coarse clock tick and
         // leave the change time as recorded, so nothing would tell.
         wait_for_clock_past_change_of(file);
         write_in_place(file, "SAME-SIZE!");
         set_mtime(file, m);  // only the change time still tells
       },
       false, "SAME-SIZE!"},
      {"never read, then replaced", false,
       [](test::TempFolder& dir, const std::string& file) {
         // With nothing recorded for the path, the rename has nothing to compare with and moves
         // the new file.
         dir.write("next.tmp", "NEXT-ORDER");
         ASSERT_EQ(::rename((dir / "next.tmp").c_str(), file.c_str()), 0);
       },
       true, ""},
      {"read, then a FIFO in its place whose read failed", true,
       [](test::TempFolder&, const std::string& file) {
         // The regular file becomes a FIFO, whose read is refused at once.
         ASSERT_EQ(::unlink(file.c_str()), 0);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         // A failed read forgets the path: it renames as one never read.
         EXPECT_EQ(run_task(commands::read_file(file)).error(), std::string(platform::kNotRegularFile));
       },
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempFolder dir;
    dir.write("order.pdf", "FIRSTORDER");
    const std::string file = dir / "order.pdf";
    if (c.read_first) {
      auto read = run_task(commands::read_file(file));
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->get_binary().size(), 10u);
    }
    if (c.change) c.change(dir, file);
    auto renamed = run_task(commands::rename_file(file, "PO-1.pdf"));
    if (c.renamed) {
      ASSERT_TRUE(renamed) << renamed.error();
      EXPECT_EQ(*renamed, (Json{{"dest", dir / "PO-1.pdf"}, {"ok", true}}));
      EXPECT_FALSE(dir.exists("order.pdf"));
      EXPECT_TRUE(dir.exists("PO-1.pdf"));
    } else {
      ASSERT_FALSE(renamed);
      EXPECT_EQ(renamed.error(), kChanged);
      EXPECT_EQ(dir.read("order.pdf"), c.left_at_source);
      EXPECT_FALSE(dir.exists("PO-1.pdf"));
      // Read again, it renames.
      ASSERT_TRUE(run_task(commands::read_file(file)));
      ASSERT_TRUE(run_task(commands::rename_file(file, "PO-1.pdf")));
      EXPECT_EQ(dir.read("PO-1.pdf"), c.left_at_source);
    }
  }
}

TEST(RenameAfterRead, OtherAnswersStayAsTheyWere) {
  test::TempFolder dir;
  dir.write("a.pdf", "A");
  dir.write("taken.pdf", "T");
  dir.write("gone.pdf", "G");
  for (const char* name : {"a.pdf", "gone.pdf"}) ASSERT_TRUE(run_task(commands::read_file(dir / name)));
  // Rewritten after its read, so a rename of a.pdf to another name would now be refused.
  std::ofstream(dir / "a.pdf", std::ios::binary | std::ios::trunc) << "changed";

  // Its own name: nothing moves, so nothing is checked.
  EXPECT_EQ(run_task(commands::rename_file(dir / "a.pdf", "a.pdf")).value(),
            (Json{{"dest", dir / "a.pdf"}, {"ok", true}}));
  // A file gone since the read answers as a missing file always did.
  ASSERT_EQ(::unlink((dir / "gone.pdf").c_str()), 0);
  EXPECT_EQ(run_task(commands::rename_file(dir / "gone.pdf", "x.pdf")).error(),
            "No such file or directory (os error 2)");
  // Read again: the name taken is refused by the move itself.
  ASSERT_TRUE(run_task(commands::read_file(dir / "a.pdf")));
  EXPECT_EQ(run_task(commands::rename_file(dir / "a.pdf", "taken.pdf")).error(), "File exists (os error 17)");
  EXPECT_EQ(dir.read("taken.pdf"), "T");
  // A refused move keeps what was read: still unchanged, it renames.
  ASSERT_TRUE(run_task(commands::rename_file(dir / "a.pdf", "b.pdf")));
  EXPECT_EQ(dir.read("b.pdf"), "changed");
  // The new name was never read: it renames as any such path, changed or not.
  std::ofstream(dir / "b.pdf", std::ios::binary | std::ios::trunc) << "changed again";
  ASSERT_TRUE(run_task(commands::rename_file(dir / "b.pdf", "c.pdf")));
  EXPECT_EQ(dir.read("c.pdf"), "changed again");
  // Also a name read once, whose file left since: the file moved there is not that one.
  dir.write("d.pdf", "old D");
  ASSERT_TRUE(run_task(commands::read_file(dir / "d.pdf")));
  ASSERT_EQ(::unlink((dir / "d.pdf").c_str()), 0);
  ASSERT_TRUE(run_task(commands::rename_file(dir / "c.pdf", "d.pdf")));
  // The record made under d.pdf does not stop the file moved in under that name from being renamed
  // again.
  ASSERT_TRUE(run_task(commands::rename_file(dir / "d.pdf", "e.pdf")));
  EXPECT_EQ(dir.read("e.pdf"), "changed again");
}

// read_file follows the link, so the record is of target.pdf's file. Replacing the target and then
// removing it both refuse the link, and the link itself never moves.
TEST(RenameAfterRead, ALinkIsJudgedByTheFileItNames) {
  test::TempFolder dir;
  dir.write("target.pdf", "TARGET");
  const std::string link = dir / "link.pdf";
  ASSERT_EQ(::symlink("target.pdf", link.c_str()), 0);
  ASSERT_TRUE(run_task(commands::read_file(link)));
  // The link's target replaced, then gone: the link is refused both times.
  dir.write("next.tmp", "NEWTARGET");
  ASSERT_EQ(::rename((dir / "next.tmp").c_str(), (dir / "target.pdf").c_str()), 0);
  EXPECT_EQ(run_task(commands::rename_file(link, "moved.pdf")).error(), kChanged);
  ASSERT_EQ(::unlink((dir / "target.pdf").c_str()), 0);
  EXPECT_EQ(run_task(commands::rename_file(link, "moved.pdf")).error(), kChanged);
  EXPECT_FALSE(dir.exists("moved.pdf"));
  // The link still holds its original relative target.
  EXPECT_EQ(std::filesystem::read_symlink(link), "target.pdf");
}

// A file that changes while it is read: the read stops on each such file once
// it is open, before its first byte, and the change lands there.
void append_while_read(const std::string& path) {
  // Called by the read once the file is open and before its first byte; only the named file is
  // changed, so other reads pass untouched.
  if (path.ends_with("/grows.pdf")) std::ofstream(path, std::ios::binary | std::ios::app) << "MORE";
}
void truncate_while_read(const std::string& path) {
  if (path.ends_with("/shrinks.pdf")) {
    // Cuts FIRSTORDER down to FIR, below the size taken at the open.
    ASSERT_EQ(::truncate(path.c_str(), 3), 0);
  }
}

// A read whose file changed under it records an unsettled identity, and that record matches
// nothing. The rename is refused even though the file has not changed since, until a new read
// records a settled identity.
TEST(RenameAfterRead, AFileChangedWhileItWasReadIsRefusedUntilReadAgain) {
  const struct {
    const char* name;
    void (*pause)(const std::string&);
    std::string read, after;  // what the read answered, and what the file then holds
  } cases[] = {
      {"grows.pdf", append_while_read, "FIRSTORDER", "FIRSTORDERMORE"},
      {"shrinks.pdf", truncate_while_read, "FIR", "FIR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder dir;
    dir.write(c.name, "FIRSTORDER");
    const std::string file = dir / c.name;
    // Without a hook, the first read is settled, in contrast with the one below.
    auto settled_read = platform::read_file_and_identity(file);
    ASSERT_TRUE(settled_read) << settled_read.error();
    EXPECT_TRUE(settled_read->identity.settled);
    {
      platform::set_read_pause_for_testing(c.pause);
      // Clears the hook on leaving this scope, even when an assert returns early.
      struct Unset {
        ~Unset() { platform::set_read_pause_for_testing(nullptr); }
      } unset;
      // The read itself tells: a change after it would show only at the rename.
      auto seen = platform::read_file_and_identity(file);
      ASSERT_TRUE(seen) << seen.error();
      EXPECT_FALSE(seen->identity.settled);
      // Puts FIRSTORDER back before the command's own read, which the hook changes in the same
      // way.
      dir.write(c.name, "FIRSTORDER");
      auto read = run_task(commands::read_file(file));
      ASSERT_TRUE(read) << read.error();
      // grows.pdf answers the 10 bytes present at the open, and shrinks.pdf answers FIR.
      EXPECT_EQ(std::string(read->get_binary().begin(), read->get_binary().end()), c.read);
    }
    // Settled by now, and unchanged since: the identity is still the one of a read
    // that saw a change, and matches nothing.
    EXPECT_EQ(run_task(commands::rename_file(file, "PO-2.pdf")).error(), kChanged);
    EXPECT_EQ(dir.read(c.name), c.after);
    auto again = run_task(commands::read_file(file));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(std::string(again->get_binary().begin(), again->get_binary().end()), c.after);
    ASSERT_TRUE(run_task(commands::rename_file(file, "PO-2.pdf")));
    EXPECT_EQ(dir.read("PO-2.pdf"), c.after);
  }
}

// The store keeps kReadIdentityLimit paths. Hard links to one file give that many distinct path
// texts cheaply, so first.pdf is pushed out while the last link stays remembered.
TEST(RenameAfterRead, PathsReadLongAgoAreForgottenAndRenameAsNeverRead) {
  test::TempFolder dir;
  dir.write("first.pdf", "FIRST");
  dir.write("shared", "S");
  ASSERT_TRUE(run_task(commands::read_file(dir / "first.pdf")));
  // As many other paths read after it as are remembered: links to one file.
  for (std::size_t i = 0; i < platform::kReadIdentityLimit; ++i) {
    const std::string name = "l" + std::to_string(i) + ".pdf";
    ASSERT_EQ(::link((dir / "shared").c_str(), (dir / name).c_str()), 0);
    ASSERT_TRUE(run_task(commands::read_file(dir / name))) << name;
  }
  const std::string last = "l" + std::to_string(platform::kReadIdentityLimit - 1) + ".pdf";
  // Both first.pdf and the last link get a new inode. The forgotten first.pdf renames as never
  // read, and the remembered last link is refused.
  for (const std::string& name : {std::string("first.pdf"), last}) {
    dir.write("next.tmp", "NEXT");
    ASSERT_EQ(::rename((dir / "next.tmp").c_str(), (dir / name).c_str()), 0);
  }
  ASSERT_TRUE(run_task(commands::rename_file(dir / "first.pdf", "PO-3.pdf")));
  EXPECT_EQ(dir.read("PO-3.pdf"), "NEXT");
  EXPECT_EQ(run_task(commands::rename_file(dir / last, "PO-4.pdf")).error(), kChanged);
  EXPECT_FALSE(dir.exists("PO-4.pdf"));
}

// The refusal's text, or "(done)".
std::string refusal(const CommandResult& r) { return r ? "(done)" : r.error(); }

// Replaces `file` by another file (another inode) holding `content`.
void replace(test::TempFolder& dir, const std::string& file, const std::string& content) {
  dir.write("next.tmp", content);
  ASSERT_EQ(::rename((dir / "next.tmp").c_str(), file.c_str()), 0);
}

// A small file that looks whole, holding `text`: a plain read of it renames
// as one the settle rule took, while nothing writes it.
std::string pdf_holding(const std::string& text) {
  // startxref gives head.size(), the byte offset where the xref line starts, and the text ends in
  // %%EOF.
  const std::string head = "%PDF-1.7\n1 0 obj\n(" + text + ")\nendobj\n";
  return head + "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 2 >>\nstartxref\n" + std::to_string(head.size()) +
         "\n%%EOF\n";
}
const std::string kFirstOrder = pdf_holding("FIRSTORDER");
const std::string kNextOrder = pdf_holding("NEXT-ORDER");
const std::string kA = pdf_holding("A");

// Every case first reads order.pdf under T, then may replace the file or read further, and renames
// with the given token. A token compares only with its own read. Tokenless reads, other tokens,
// tokens of other paths or path texts, failed reads, and tokens pushed out by kReadTokenLimit
// newer ones all refuse.
TEST(RenameWithReadToken, ComparesWithThatReadAlone) {
  struct Case {
    const char* what;
    // Reads and changes after a read of the file under "T".
    std::function<void(test::TempFolder&, const std::string& file)> then;
    std::string token;  // given to the rename
    bool renamed;
    std::string left_at_source;  // after a refusal
  };
  // Asserts that the read succeeded; nullopt reads without recording a token.
  auto read = [](const std::string& path, std::optional<std::string> token = std::nullopt) {
    auto got = run_task(commands::read_file(path, std::move(token)));
    ASSERT_TRUE(got) << got.error();
  };
  const std::vector<Case> cases = {
      {"unchanged", nullptr, "T", true, ""},
      {"replaced, then read again without a token", [&](test::TempFolder& dir, const std::string& file) {
         replace(dir, file, kNextOrder);
         read(file);
       }, "T", false, kNextOrder},
      {"replaced, then read again under another token", [&](test::TempFolder& dir, const std::string& file) {
         replace(dir, file, kNextOrder);
         read(file, "U");
       }, "T", false, kNextOrder},
      {"replaced, then read again: that read's token renames", [&](test::TempFolder& dir, const std::string& file) {
         replace(dir, file, kNextOrder);
         read(file, "U");
       }, "U", true, ""},
      {"read again under the same token, after a replace", [&](test::TempFolder& dir, const std::string& file) {
         // Reading again under T replaces what T remembers, so the rename compares with the
         // replacing file and succeeds.
         replace(dir, file, kNextOrder);
         read(file, "T");
       }, "T", true, ""},
      {"a token never given", [&](test::TempFolder&, const std::string& file) { read(file); }, "never", false,
       kFirstOrder},
      {"the token of another path", [&](test::TempFolder& dir, const std::string&) {
         dir.write("other.pdf", pdf_holding("OTHER"));
         read(dir / "other.pdf", "O");
       }, "O", false, kFirstOrder},
      {"the token of the same file by another path text", [&](test::TempFolder& dir, const std::string&) {
         // The doubled slash names the same file under another path text, so S does not match the
         // rename's path.
         read(dir.path() + "//order.pdf", "S");
       }, "S", false, kFirstOrder},
      {"the token of a read that failed", [&](test::TempFolder& dir, const std::string& file) {
         ASSERT_EQ(::unlink(file.c_str()), 0);
         EXPECT_FALSE(run_task(commands::read_file(file, "F")));
         dir.write("order.pdf", kFirstOrder);
       }, "F", false, kFirstOrder},
      {"the token of a read long forgotten", [&](test::TempFolder&, const std::string& file) {
         // kReadTokenLimit newer tokens push T out, even though the file never changed.
         for (std::size_t i = 0; i < platform::kReadTokenLimit; ++i) read(file, "n" + std::to_string(i));
       }, "T", false, kFirstOrder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempFolder dir;
    dir.write("order.pdf", kFirstOrder);
    const std::string file = dir / "order.pdf";
    read(file, "T");
    if (c.then) c.then(dir, file);
    auto renamed = run_task(commands::rename_file(file, "PO-1.pdf", c.token));
    if (c.renamed) {
      ASSERT_TRUE(renamed) << renamed.error();
      EXPECT_EQ(*renamed, (Json{{"dest", dir / "PO-1.pdf"}, {"ok", true}}));
      EXPECT_FALSE(dir.exists("order.pdf"));
      // A token renames once: its file left the path.
      dir.write("order.pdf", kFirstOrder);
      EXPECT_EQ(refusal(run_task(commands::rename_file(file, "PO-2.pdf", c.token))), kChanged);
    } else {
      ASSERT_FALSE(renamed);
      EXPECT_EQ(renamed.error(), kChanged);
      EXPECT_EQ(dir.read("order.pdf"), c.left_at_source);
      EXPECT_FALSE(dir.exists("PO-1.pdf"));
    }
  }
}

// An own-name rename skips the check even with an unknown token. A refused move leaves its token
// usable, and a file gone since the read answers ENOENT rather than the changed text.
TEST(RenameWithReadToken, OtherAnswersStayAsTheyWere) {
  test::TempFolder dir;
  dir.write("a.pdf", kA);
  dir.write("taken.pdf", "T");
  ASSERT_TRUE(run_task(commands::read_file(dir / "a.pdf", "T")));
  // Its own name: nothing moves, so nothing is checked, not even the token.
  EXPECT_TRUE(run_task(commands::rename_file(dir / "a.pdf", "a.pdf", "unknown")));
  // The name taken is refused by the move itself, and the token still holds.
  EXPECT_EQ(refusal(run_task(commands::rename_file(dir / "a.pdf", "taken.pdf", "T"))), "File exists (os error 17)");
  ASSERT_TRUE(run_task(commands::rename_file(dir / "a.pdf", "b.pdf", "T")));
  EXPECT_EQ(dir.read("b.pdf"), kA);
  // Gone since the read: as a missing file always answered.
  ASSERT_TRUE(run_task(commands::read_file(dir / "b.pdf", "G")));
  ASSERT_EQ(::unlink((dir / "b.pdf").c_str()), 0);
  EXPECT_EQ(refusal(run_task(commands::rename_file(dir / "b.pdf", "c.pdf", "G"))),
            "No such file or directory (os error 2)");
}

// The race of a Rename whose check read is followed by the watch's read of a
// replaced file, through the bridge's own arguments.
TEST(RenameWithReadToken, TheBridgePassesTheTokens) {
  test::TempFolder dir;
  dir.write("order.pdf", kFirstOrder);
  const std::string file = dir / "order.pdf";
  test::Driver driver;
  // Sends one request and skips other output lines until one carries this id; a null line also
  // ends the wait, and the caller then finds no resolved answer.
  auto call = [&driver](int id, const char* cmd, Json args) {
    driver.send(request(id, cmd, std::move(args)));
    for (;;) {
      Json line = driver.next(std::chrono::seconds(30));
      if (line.is_null() || (line.contains("id") && line["id"] == id)) return line;
    }
  };
  EXPECT_TRUE(call(1, "read_file", {{"path", file}, {"readToken", "check-1"}}).contains("resolved"));
  replace(dir, file, kNextOrder);
  // This tokenless read of the replaced file must not refresh what check-1 remembers.
  EXPECT_TRUE(call(2, "read_file", {{"path", file}}).contains("resolved"));
  EXPECT_EQ(call(3, "rename_file", {{"sourcePath", file}, {"newFilename", "PO-1.pdf"}, {"readToken", "check-1"}})
                ["rejected"],
            kChanged);
  EXPECT_EQ(dir.read("order.pdf"), kNextOrder);
  // Rename's next check read, and its token.
  EXPECT_TRUE(call(4, "read_file", {{"path", file}, {"readToken", "check-2"}}).contains("resolved"));
  EXPECT_EQ(call(5, "rename_file", {{"sourcePath", file}, {"newFilename", "PO-1.pdf"}, {"readToken", "check-2"}})
                ["resolved"]["dest"],
            dir / "PO-1.pdf");
  EXPECT_EQ(dir.read("PO-1.pdf"), kNextOrder);
  // readToken must be a string or absent. The parser's text names the field, the command and the
  // wrong type.
  EXPECT_EQ(call(6, "read_file", {{"path", file}, {"readToken", 7}})["rejected"],
            "invalid args `readToken` for command `read_file`: invalid type: integer `7`, expected an optional string");
  EXPECT_EQ(driver.finish(), 0);
}

// Renders a result for comparison: failures with a prefix, JSON answers dumped, and binary answers
// as their bytes.
std::string text_of(const CommandResult& r) {
  if (!r) return "(failed) " + r.error();
  if (!r->is_binary()) return r->dump();
  return std::string(r->get_binary().begin(), r->get_binary().end());
}

// The answer given in place of the bytes when a read finds the same bytes as the earlier read
// named by its compare token.
const Json kSame = {{"same", true}};
const std::string kMayStill(platform::kMayStillBeWritten);
using commands::SettleMode;

// The arguments are path, token to record, settle mode, and the token of an earlier read to
// compare with. "again" records the file before the replace, so a rename under it is refused,
// while "next" names the replacing file and renames.
TEST(SettledRead, AnswersFinalBytesOrThatTheyAreTheSameAsAnEarlierRead) {
  TempFolder dir;
  dir.write("order.pdf", kFirstOrder);
  const std::string file = dir / "order.pdf";
  EXPECT_EQ(text_of(run_task(commands::read_file(file, "card", SettleMode::read))), kFirstOrder);
  // The same bytes, against the card's read: none cross, and the new token names this read.
  EXPECT_EQ(run_task(commands::read_file(file, "again", SettleMode::watch, "card")).value(), kSame);
  // Other bytes, an unknown token, a read of the card's token that failed: the bytes.
  replace(dir, file, kNextOrder);
  EXPECT_EQ(text_of(run_task(commands::read_file(file, "next", SettleMode::read, "card"))), kNextOrder);
  EXPECT_EQ(text_of(run_task(commands::read_file(file, std::nullopt, SettleMode::read, "never"))), kNextOrder);
  // The read under "failed" fails, leaving nothing to compare with, so the next read with that
  // compare token answers the bytes.
  EXPECT_FALSE(run_task(commands::read_file(dir / "gone.pdf", "failed")));
  EXPECT_EQ(text_of(run_task(commands::read_file(file, std::nullopt, SettleMode::read, "failed"))), kNextOrder);
  // A plain read compares too.
  EXPECT_EQ(run_task(commands::read_file(file, std::nullopt, std::nullopt, "next")).value(), kSame);
  EXPECT_EQ(refusal(run_task(commands::rename_file(file, "PO-1.pdf", "again"))), kChanged);
  ASSERT_EQ(refusal(run_task(commands::rename_file(file, "PO-1.pdf", "next"))), "(done)");
  EXPECT_EQ(dir.read("PO-1.pdf"), kNextOrder);
  // A token that names its own earlier read compares with that one, not with this read.
  const std::string self = dir / "self.pdf";
  dir.write("self.pdf", kFirstOrder);
  EXPECT_EQ(text_of(run_task(commands::read_file(self, "self", SettleMode::read))), kFirstOrder);
  replace(dir, self, kNextOrder);
  // Against its own earlier read: the first time the file differs, so the bytes come back. That
  // read re-records "self" with kNextOrder, so the second read answers same.
  EXPECT_EQ(text_of(run_task(commands::read_file(self, "self", SettleMode::read, "self"))), kNextOrder);
  EXPECT_EQ(run_task(commands::read_file(self, "self", SettleMode::read, "self")).value(), kSame);
}

// A missing file fails at once even with a settle mode. The token of that failed read matches no
// file, so a rename under it is refused after the file appears.
TEST(SettledRead, FailuresOfALookAskedForByTheUser) {
  TempFolder dir;
  const std::string missing = dir / "missing.pdf";
  // Nothing there: at once, as a plain read answers; the token matches nothing.
  EXPECT_EQ(refusal(run_task(commands::read_file(missing, "m", SettleMode::read))),
            "No such file or directory (os error 2)");
  dir.write("missing.pdf", kFirstOrder);
  EXPECT_EQ(refusal(run_task(commands::rename_file(missing, "PO-1.pdf", "m"))), kChanged);
  // Neither waiting nor the watch helps a folder or a FIFO.
  ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);
  EXPECT_EQ(refusal(run_task(commands::read_file(dir / "pipe.pdf", std::nullopt, SettleMode::watch))),
            std::string(platform::kNotRegularFile));
  EXPECT_EQ(refusal(run_task(commands::read_file(dir.path(), std::nullopt, SettleMode::watch))),
            "Is a directory (os error 21)");
}

// In watch mode the read waits for a path that does not exist yet; the file appears after 700 ms.
TEST(SettledRead, TheWatchWaitsForAFileThatIsNotThereYet) {
  TempFolder dir;
  const std::string file = dir / "late.pdf";
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    dir.write("late.pdf", kFirstOrder);
  });
  auto got = run_task(commands::read_file(file, "late", SettleMode::watch));
  later.join();
  EXPECT_EQ(text_of(got), kFirstOrder);
}

// The first bytes already look whole, but the file is open for writing. The writer appends after
// 800 ms and closes after another 800 ms, and the answer must hold all three writes.
TEST(SettledRead, AFileHeldOpenForWritingIsAnsweredOnceItsWriterClosedIt) {
  TempFolder dir;
  const std::string file = dir / "written.pdf";
  platform::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_GE(out.fd, 0);
  // Whole in the middle of the writer's work: only the close tells it is done.
  const std::string first = kFirstOrder, rest = "\n3 0 obj\n(more)\nendobj\n";
  ASSERT_EQ(::write(out.fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  std::atomic<bool> closing{false};
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_EQ(::write(out.fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ASSERT_EQ(::write(out.fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    closing = true;
    out.reset();
  });
  auto got = run_task(commands::read_file(file, "w", SettleMode::watch));
  writer.join();
  EXPECT_TRUE(closing.load());
  EXPECT_EQ(text_of(got), first + rest + first);
}

// Global, so the test resets it before use; the hook rewrites only once.
std::atomic<bool> rewritten{false};
void rewrite_once_while_read(const std::string& path) {
  // exchange returns the old value, so only the first pause on this file sees false and rewrites
  // it.
  if (path.ends_with("/changing.pdf") && !rewritten.exchange(true)) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << kNextOrder;
  }
}

// The hook rewrites the file once during the read, so the read looks again. The answer is the new
// content, and token c names that second look, so the rename passes.
TEST(SettledRead, BytesThatChangeDuringTheWholeReadAreLookedAtAgain) {
  TempFolder dir;
  dir.write("changing.pdf", kFirstOrder);
  rewritten = false;
  platform::set_read_pause_for_testing(rewrite_once_while_read);
  auto got = run_task(commands::read_file(dir / "changing.pdf", "c", SettleMode::read));
  platform::set_read_pause_for_testing(nullptr);
  EXPECT_TRUE(rewritten.load());
  EXPECT_EQ(text_of(got), kNextOrder);
  ASSERT_EQ(refusal(run_task(commands::rename_file(dir / "changing.pdf", "PO-1.pdf", "c"))), "(done)");
}

// A token whose read was plain renames only when the file looks whole and has no writer at rename
// time, or holds the same bytes; otherwise the refusal is the may-still-be-written text. A settled
// read needs neither, but other bytes still refuse as changed.
TEST(RenameWithReadToken, BytesNotTakenAsFinalMustLookWholeWithNoWriterOrBeTheSameBytes) {
  struct Case {
    const char* what;
    std::string content;
    std::optional<SettleMode> settle;  // of the token's read
    std::function<void(TempFolder&, const std::string& file, platform::UniqueFd& writer)> then;
    std::string refused;  // empty: renamed
  };
  // Opens the file for writing and keeps it open in the case's writer until the iteration ends.
  auto hold = [](TempFolder&, const std::string& file, platform::UniqueFd& writer) {
    writer = platform::UniqueFd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(writer.fd, 0);
  };
  const std::vector<Case> cases = {
      {"a plain read of bytes that look whole", kFirstOrder, std::nullopt, nullptr, ""},
      {"a plain read of bytes that do not look whole", "FIRSTORDER", std::nullopt, nullptr, kMayStill},
      {"a plain read, then a writer opens the file", kFirstOrder, std::nullopt, hold, kMayStill},
      {"a settled read, then a writer opens the file", kFirstOrder, SettleMode::read, hold, ""},
      {"touched since, the same bytes", kFirstOrder, std::nullopt,
       [](TempFolder&, const std::string& file, platform::UniqueFd&) {
         timespec m = mtime_of(file);
         m.tv_sec -= 100;
         set_mtime(file, m);
       },
       ""},
      {"replaced by another file with the same bytes", kFirstOrder, SettleMode::read,
       [](TempFolder& dir, const std::string& file, platform::UniqueFd&) { replace(dir, file, kFirstOrder); }, ""},
      {"rewritten in place, other bytes of the same size", kFirstOrder, SettleMode::read,
       [](TempFolder&, const std::string& file, platform::UniqueFd&) {
         // NEXTORDER! has the length of FIRSTORDER, so the file keeps its size; the wait makes the
         // change time move.
         wait_for_clock_past_change_of(file);
         write_in_place(file, pdf_holding("NEXTORDER!"));
       },
       kChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    dir.write("order.pdf", c.content);
    const std::string file = dir / "order.pdf";
    ASSERT_EQ(text_of(run_task(commands::read_file(file, "T", c.settle))), c.content);
    platform::UniqueFd writer;
    if (c.then) c.then(dir, file, writer);
    // What the source holds just before the rename; either outcome must keep it, at the target or
    // at the source.
    const std::string left = dir.read("order.pdf");
    auto renamed = run_task(commands::rename_file(file, "PO-1.pdf", "T"));
    if (c.refused.empty()) {
      ASSERT_TRUE(renamed) << renamed.error();
      EXPECT_EQ(dir.read("PO-1.pdf"), left);
    } else {
      EXPECT_EQ(refusal(renamed), c.refused);
      EXPECT_EQ(dir.read("order.pdf"), left);
      EXPECT_FALSE(dir.exists("PO-1.pdf"));
    }
  }
}

// Capacity 3, least recently remembered goes first. Trace: a,b,c, then a again gives b,c,a, and d
// evicts b. After forget(c) a,d remain, e is added, and f evicts a. Keys are exact texts, so "//a"
// and "/a/" miss.
TEST(ReadIdentityStore, KeepsTheMostRecentlyReadPathsByTheirExactText) {
  platform::ReadIdentityStore<int> store(3);
  store.remember("/a", 1);
  store.remember("/b", 2);
  store.remember("/c", 3);
  store.remember("/a", 10);  // read again: the most recent, with its new identity
  store.remember("/d", 4);   // "/b" goes
  EXPECT_EQ(store.find("/a"), 10);
  EXPECT_EQ(store.find("/b"), std::nullopt);
  EXPECT_EQ(store.find("/c"), 3);
  EXPECT_EQ(store.find("/d"), 4);
  EXPECT_EQ(store.find("//a"), std::nullopt);
  EXPECT_EQ(store.find("/a/"), std::nullopt);
  store.forget("/c");
  store.forget("/never");
  EXPECT_EQ(store.size(), 2u);
  store.remember("/e", 5);
  store.remember("/f", 6);  // "/a" goes: a look-up does not make a path recent
  EXPECT_EQ(store.find("/a"), std::nullopt);
  EXPECT_EQ(store.find("/d"), 4);
  EXPECT_EQ(store.size(), 3u);
}

// Reads of paths ending in "held.pdf" stop inside the read, file open, until
// let go: a disk that stopped answering.
struct HeldReads {
  std::mutex mutex;
  std::condition_variable changed;
  // Reads now stopped in the hook; the test waits until this reaches the number it started.
  std::size_t held = 0;
  // Set once by LetGo; every stopped read then returns from the hook.
  bool let_go = false;
};
HeldReads& held_reads() {
  // One instance shared by the hook on pool threads and by the test.
  static HeldReads h;
  return h;
}
void hold_read(const std::string& path) {
  if (!path.ends_with("held.pdf")) return;
  auto& h = held_reads();
  std::unique_lock lock(h.mutex);
  ++h.held;
  h.changed.notify_all();
  // Blocks the read's thread until let_go; the predicate also covers a release that came before
  // the wait.
  h.changed.wait(lock, [&] { return h.let_go; });
}

// Reads stuck in the hook must not stop another read in the same folder, a read elsewhere, or a
// rename in that folder. LetGo releases them on leaving the block, even after a failed assert, so
// their futures can then be collected.
TEST(ReadFile, HungReadsInAFolderHoldNeitherARenameNorTheOtherReads) {
  TempFolder dir;
  dir.write("held.pdf", "HELD");
  dir.write("small.pdf", "SMALL");
  dir.write("named.pdf", "NAMED");
  TempFolder other;
  other.write("order.pdf", "ORDER");
  platform::set_read_pause_for_testing(hold_read);
  auto& h = held_reads();
  struct LetGo {
    HeldReads& h;
    ~LetGo() {
      {
        std::lock_guard lock(h.mutex);
        h.let_go = true;
      }
      h.changed.notify_all();
    }
  };
  std::vector<std::future<CommandResult>> held;
  {
    LetGo let_go{h};
    // More than the blocking pool has threads, all in the folder of the others.
    const std::size_t hung = std::max(16u, 2 * std::thread::hardware_concurrency()) + 4;
    for (std::size_t i = 0; i < hung; ++i) {
      held.push_back(asio::co_spawn(task_pool(), commands::read_file(dir / "held.pdf"), asio::use_future));
    }
    {
      // Bounded only so that a fault fails instead of hanging: each read needs just a thread.
      std::unique_lock lock(h.mutex);
      ASSERT_TRUE(h.changed.wait_for(lock, std::chrono::seconds(60), [&] { return h.held == hung; }))
          << h.held << " of " << hung << " reads started";
    }
    for (const auto& [file, content] : {std::pair{dir / "small.pdf", "SMALL"}, {other / "order.pdf", "ORDER"}}) {
      auto read = run_task(commands::read_file(file));
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(std::string(read->get_binary().begin(), read->get_binary().end()), content);
    }
    auto renamed = run_task(commands::rename_file(dir / "named.pdf", "PO-9.pdf"));
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(dir.read("PO-9.pdf"), "NAMED");
  }
  for (auto& f : held) {
    auto read = f.get();
    ASSERT_TRUE(read) << read.error();
    // Once released, each stuck read finishes with the file's full content.
    EXPECT_EQ(std::string(read->get_binary().begin(), read->get_binary().end()), "HELD");
  }
  platform::set_read_pause_for_testing(nullptr);
}

}  // namespace
}  // namespace velcor
