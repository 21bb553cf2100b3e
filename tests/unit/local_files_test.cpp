#include "commands/commands.hpp"
#include "lib/runtime.hpp"
#include "support/driver.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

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

}  // namespace
}  // namespace velcor
