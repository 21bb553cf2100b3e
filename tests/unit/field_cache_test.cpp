/*
 * Checks the field cache from reading to disk. A record is read from file text and from an
 * argument's parsed value, and both must give the same error wording, with text errors adding a
 * position. It is written as indented text that reads back to the same record. The file is
 * replaced through a temporary that goes away on failure, and leftovers of dead writers are
 * cleared. The read_field_cache and write_field_cache commands run in a test driver whose
 * configuration folder sits in a temporary home, and each is checked by its answer per request id,
 * the bytes of the file and the entries left in its folder.
 */
#include "commands/field_cache.hpp"
#include "platform/core/files.hpp"
#include "platform/core/unique_fd.hpp"
#include "support/driver.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

namespace velcor::commands {
namespace {

using test::TempFolder;

// One row of the reading rules: the input text, the expected message without its position, and
// whether the row can be given only as text.
struct ReadCase {
  const char* text;
  const char* error;  // nullptr: accepted
  bool text_only;     // the argument's generic value cannot hold this (a member given twice)
};

// The part of a text reader message before its position.
std::string without_position(const std::string& message) { return message.substr(0, message.find(" at line ")); }

// Each row is read twice, from text and from the value Json::parse gives, so both readers must
// agree on what they accept and on the message.
TEST(FieldCacheReading, RulesTableForFileTextAndArgumentValue) {
  // An object record needs fields, may omit field_patterns or give it as null, and skips unknown
  // members. An array record may hold one or two elements, so [{}] passes while [] and a
  // three-element array fail. A bucket given as an array needs exactly two elements.
  const ReadCase cases[] = {
      {R"({"fields": {}})", nullptr, false},
      {R"([{}])", nullptr, false},
      {R"([{}, {"a": [1, 2]}])", nullptr, false},
      {R"({"fields": {}, "field_patterns": null})", nullptr, false},
      {R"({"other": [1, {"x": 2}], "fields": {"O": {"variations": {}, "canonical": {}, "extra": true}}})", nullptr,
       false},
      {R"({"fields": {"O": [{"a": "A"}, {"b": "a"}]}})", nullptr, false},
      {R"([])", "invalid length 0, expected struct FieldCache with 2 elements", false},
      {R"([{}, null, 3])", "invalid length 3, expected struct FieldCache with 2 elements", false},
      {R"({})", "missing field `fields`", false},
      {R"({"field_patterns": {}})", "missing field `fields`", false},
      {R"({"fields": {}, "fields": {}})", "duplicate field `fields`", true},
      {R"({"fields": []})", "invalid type: sequence, expected a map", false},
      {R"(null)", "invalid type: null, expected struct FieldCache", false},
      {R"("x")", "invalid type: string \"x\", expected struct FieldCache", false},
      {R"(5)", "invalid type: integer `5`, expected struct FieldCache", false},
      {R"({"fields": {"O": 5}})", "invalid type: integer `5`, expected struct FieldBucket", false},
      {R"({"fields": {"O": {}}})", "missing field `canonical`", false},
      {R"({"fields": {"O": {"canonical": {}}}})", "missing field `variations`", false},
      {R"({"fields": {"O": {"canonical": {}, "variations": {}, "canonical": {}}}})", "duplicate field `canonical`",
       true},
      {R"({"fields": {"O": [{}]}})", "invalid length 1, expected struct FieldBucket with 2 elements", false},
      {R"({"fields": {"O": [{}, {}, {}]}})", "invalid length 3, expected struct FieldBucket with 2 elements", false},
      {R"({"fields": {"O": {"canonical": [], "variations": {}}}})", "invalid type: sequence, expected a map", false},
      {R"({"fields": {"O": {"canonical": {"a": 1}, "variations": {}}}})",
       "invalid type: integer `1`, expected a string", false},
      {R"({"fields": {"O": {"canonical": {"a": null}, "variations": {}}}})", "invalid type: null, expected a string",
       false},
  };
  // A text row gets the text checks and, unless marked text_only, the value checks as well.
  for (const ReadCase& c : cases) {
    auto from_text = field_cache_from_text(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(from_text.has_value()) << c.text << ": " << from_text.error();
    } else {
      ASSERT_FALSE(from_text.has_value()) << c.text;
      EXPECT_EQ(without_position(from_text.error()), c.error) << c.text;
      EXPECT_NE(from_text.error().find(" at line 1 column "), std::string::npos) << from_text.error();
    }
    // A parsed value cannot hold a member twice, so duplicate rows are checked only through text.
    if (c.text_only) continue;
    auto from_value = field_cache_from_json(Json::parse(c.text));
    if (c.error == nullptr) {
      EXPECT_TRUE(from_value.has_value()) << c.text << ": " << from_value.error();
    } else {
      ASSERT_FALSE(from_value.has_value()) << c.text;
      // The value reader has no text to point into, so its message is compared whole.
      EXPECT_EQ(from_value.error(), c.error) << c.text;
    }
  }
}

// Columns name the character where reading stopped: an empty text gives column 0, and in
// "{\"fields\": {}} x" the x is the 16th character. A leading byte order mark is refused rather
// than skipped, while blanks, including \r\n, are allowed on both sides.
TEST(FieldCacheReading, TextPositionsBlanksBomAndEmptyFile) {
  EXPECT_EQ(field_cache_from_text("").error(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(field_cache_from_text("\xEF\xBB\xBF{\"fields\": {}}").error(), "expected value at line 1 column 1");
  EXPECT_EQ(field_cache_from_text("{\"fields\": {}} x").error(), "trailing characters at line 1 column 16");
  EXPECT_EQ(field_cache_from_text("{\n  \"field\": {}\n}").error(), "missing field `fields` at line 3 column 1");
  // The type error comes before the end-of-input error: counting from the opening brace, the 1 is
  // the 38th character.
  EXPECT_EQ(field_cache_from_text("{\"fields\": {\"O\": {\"canonical\": {\"a\": 1").error(),
            "invalid type: integer `1`, expected a string at line 1 column 38");
  // Spaces, tabs and \r\n on both sides of the record are accepted.
  EXPECT_TRUE(field_cache_from_text(" \t\r\n{\"fields\": {}}\r\n \t").has_value());
}

// Both readers stop deep nesting with the same message; only the text reader adds where it
// stopped.
TEST(FieldCacheReading, NestingIsBoundedInBothReaders) {
  // The record counts as one level: patterns may nest 127 deep, not 128.
  auto with_patterns = [](std::size_t depth) {
    // Depth 2 gives {"fields": {}, "field_patterns": [[]]}.
    return R"({"fields": {}, "field_patterns": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // 127 brackets plus the record itself make 128 levels, which both readers accept.
  EXPECT_TRUE(field_cache_from_text(with_patterns(127)).has_value());
  EXPECT_TRUE(field_cache_from_json(Json::parse(with_patterns(127))).has_value());
  // The prefix before the brackets is 33 characters, so the 128th bracket, the one past the limit,
  // is at column 33 + 128 = 161.
  EXPECT_EQ(field_cache_from_text(with_patterns(128)).error(), "recursion limit exceeded at line 1 column 161");
  EXPECT_EQ(field_cache_from_json(Json::parse(with_patterns(128))).error(), "recursion limit exceeded");
  // The array form counts its levels the same way: the record plus 128 brackets in its second
  // element fail.
  EXPECT_EQ(field_cache_from_json(Json::parse("[{}, " + std::string(128, '[') + std::string(128, ']') + "]")).error(),
            "recursion limit exceeded");
  // A file of brackets is refused, not a crash.
  EXPECT_EQ(without_position(field_cache_from_text(with_patterns(200000)).error()), "recursion limit exceeded");
}

// Reading keeps what was sent. Unicode escapes are decoded, surrogate pairs included. A repeated
// field name keeps its later bucket whole rather than merging the two. The patterns stay untouched
// JSON, holding a float 1.0 and the largest unsigned 64-bit integer.
TEST(FieldCacheReading, ContentKeptAsSent) {
  const char* text = R"({
    "fields": {
      "ORDER": {"canonical": {"po1": "PO-1", "a": "x", "a": "y", "": "empty"},
                "variations": {"po 1": "po1"}},
      "ORDER": {"canonical": {"later": "L\u00e4\ud83d\ude00\n"}, "variations": {}},
      "TO": {"canonical": {}, "variations": {}}
    },
    "field_patterns": {"ORDER": [{"re": "\\d+", "n": 3, "f": 1.0, "big": 18446744073709551615}, [], null]}
  })";
  auto cache = field_cache_from_text(text);
  ASSERT_TRUE(cache.has_value()) << cache.error();
  // The two ORDER entries collapse into one, leaving ORDER and TO.
  ASSERT_EQ(cache->fields.size(), 2u);
  // A field name given twice keeps its later bucket.
  EXPECT_EQ(cache->fields["ORDER"].canonical,
            (std::unordered_map<std::string, std::string>{{"later", "L\u00e4\U0001F600\n"}}));
  ASSERT_TRUE(cache->field_patterns.has_value());
  // Patterns are compared as parsed values, so formatting differences in the text do not matter
  // here.
  EXPECT_EQ(*cache->field_patterns,
            Json::parse(R"({"ORDER": [{"re": "\\d+", "n": 3, "f": 1.0, "big": 18446744073709551615}, [], null]})"));
  // The compact form lists members in sorted key order, so field_patterns comes before fields and
  // big before re. It keeps 1.0 as a float and 18446744073709551615 exactly.
  EXPECT_EQ(to_compact_json(to_json(*cache)),
            R"({"field_patterns":{"ORDER":[{"big":18446744073709551615,"f":1.0,"n":3,"re":"\\d+"},[],null]},)"
            R"("fields":{"ORDER":{"canonical":{"later":"Lä😀\n"},"variations":{}},"TO":{"canonical":{},"variations":{}}}})");

  // A key repeated inside canonical keeps its last value.
  auto duplicates = field_cache_from_text(R"({"fields": {"O": {"canonical": {"a": "x", "a": "y"}, "variations": {}}}})");
  ASSERT_TRUE(duplicates.has_value());
  EXPECT_EQ(duplicates->fields["O"].canonical.at("a"), "y");
}

// Indented text uses two spaces per level and writes empty maps as {}. It has no final newline,
// and it drops field_patterns when absent.
TEST(FieldCacheWriting, IndentedFormOfTheFile) {
  FieldCache empty;
  EXPECT_EQ(to_indented_text(empty), "{\n  \"fields\": {}\n}");

  // Writing also puts fields before field_patterns, unlike the sorted compact form. Quotes inside
  // strings are escaped, while non-ASCII characters stay as they are.
  FieldCache cache;
  cache.fields["ORDER"].canonical["po1"] = "PO-1 \"ä\"";
  cache.field_patterns = Json::parse(R"({"ORDER": ["ä", 1.0, [], {}]})");
  EXPECT_EQ(to_indented_text(cache),
            "{\n"
            "  \"fields\": {\n"
            "    \"ORDER\": {\n"
            "      \"canonical\": {\n"
            "        \"po1\": \"PO-1 \\\"ä\\\"\"\n"
            "      },\n"
            "      \"variations\": {}\n"
            "    }\n"
            "  },\n"
            "  \"field_patterns\": {\n"
            "    \"ORDER\": [\n"
            "      \"ä\",\n"
            "      1.0,\n"
            "      [],\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
  // What is written reads back to the same record.
  auto back = field_cache_from_text(to_indented_text(cache));
  ASSERT_TRUE(back.has_value());
  // Comparing through to_json sets both records side by side without relying on an equality
  // operator for FieldCache.
  EXPECT_EQ(to_json(*back), to_json(cache));
}

// replace_file is made to fail partway through its write, and the old file must survive with no
// temporary left beside it.
TEST(FieldCacheWriting, FailedReplaceLeavesTheOldFileAndNoTemporary) {
  TempFolder dir;
  dir.write("field_cache.json", "old content");
  // Refuse writes past 1 KiB for this process only while the write runs.
  rlimit saved{};
  // The current limit is saved so it can be put back right after the one call under test.
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The signal is ignored so that passing the size limit makes the write return an error instead
  // of ending the process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = platform::replace_file(dir / "field_cache.json", std::string(4096, 'x'));
  // The limit and the handler are restored before any assertion can return early.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(result.has_value());
  // Failures are reported as the system's message text followed by "(os error N)".
  EXPECT_EQ(result.error(), "File too large (os error 27)");
  EXPECT_EQ(dir.read("field_cache.json"), "old content");
  // Only the old file is left: the temporary holding the partial write was removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // Once the limit is gone, the same call replaces the file and again leaves a single entry.
  ASSERT_TRUE(platform::replace_file(dir / "field_cache.json", "new").has_value());
  EXPECT_EQ(dir.read("field_cache.json"), "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Names are sorted so comparisons do not depend on the order the directory lists them in.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A write removes temporaries of the target that no writer holds, keeps one under a live lock, and
// leaves files of other names alone.
TEST(FieldCacheWriting, LeftoversOfDeadWritersGoAndNeverBlockAWrite) {
  TempFolder dir;
  // Leftovers in the old naming, one per counter value this process could pick.
  const std::string pid = std::to_string(getpid());
  // Four names of the form tmp-<this pid>-<n>, for n from 0 to 3, plus one under another pid.
  for (int n = 0; n < 4; ++n) dir.write("field_cache.json.tmp-" + pid + "-" + std::to_string(n), "stale");
  dir.write("field_cache.json.tmp-1-x", "stale");
  // A temporary still held by a live writer stays.
  dir.write("field_cache.json.tmp-live", "in progress");
  // The exclusive flock on this temporary stands for a writer still at work.
  platform::UniqueFd live(open((dir / "field_cache.json.tmp-live").c_str(), O_RDONLY));
  ASSERT_EQ(flock(live.fd, LOCK_EX), 0);
  // This name does not begin with the target's name, so no write of field_cache.json should touch
  // it.
  dir.write("other.tmp-1", "not ours");

  ASSERT_TRUE(platform::replace_file(dir / "field_cache.json", "first").has_value());
  EXPECT_EQ(dir.read("field_cache.json"), "first");
  // The stale temporaries are gone, yet the locked one and the unrelated file remain.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"field_cache.json", "field_cache.json.tmp-live", "other.tmp-1"}));
  // Closing the descriptor releases the lock, so the next write removes that temporary too.
  live.reset();
  ASSERT_TRUE(platform::replace_file(dir / "field_cache.json", "second").has_value());
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"field_cache.json", "other.tmp-1"}));
}

// ---- the commands, in a driver whose configuration folder is a temporary one ----

class FieldCacheCommands : public ::testing::Test {
 protected:
  // A fresh home per test, so each test starts with no cache folder.
  TempFolder home;
  std::string folder() const { return home / "config/VelcorPDF"; }
  std::string file() const { return folder() + "/field_cache.json"; }

  std::vector<std::string> env() const {
    // XDG_CONFIG_HOME points into the temporary home, which puts the cache at
    // config/VelcorPDF/field_cache.json.
    return {"XDG_CONFIG_HOME=" + (home / "config"), "HOME=" + (home / "home")};
  }
  // Runs the requests in one driver; returns each call's settlement by id.
  std::vector<Json> run(const std::vector<Json>& requests) {
    test::Driver driver(env());
    for (const auto& r : requests) driver.send(r);
    std::vector<Json> lines;
    // The driver must exit with status 0 after its input ends.
    EXPECT_EQ(driver.finish(&lines), 0);
    std::vector<Json> out;
    // Answers may come in any order, so each is looked up by the request's id.
    for (std::size_t i = 0; i < requests.size(); ++i) out.push_back(test::settlement(lines, requests[i]["id"]));
    return out;
  }
  static Json read(int id) { return {{"id", id}, {"cmd", "read_field_cache"}}; }
  static Json write(int id, Json cache) { return {{"id", id}, {"cmd", "write_field_cache"}, {"args", {{"cache", cache}}}}; }
};

// Reading with no file answers an empty cache and creates the folder, but never the file.
TEST_F(FieldCacheCommands, NoFileYetAnswersEmptyCacheAndCreatesOnlyTheFolder) {
  auto out = run({read(1)});
  EXPECT_EQ(out[0]["resolved"], Json::parse(R"({"fields": {}})"));
  EXPECT_TRUE(std::filesystem::is_directory(folder()));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(FieldCacheCommands, WriteThenReadAndTheFileOnDisk) {
  // Unknown members such as junk and version are accepted and dropped.
  Json sent = Json::parse(R"({"fields": {"ORDER": {"canonical": {"po1": "PO-1"}, "variations": {"po 1": "po1"},
                               "junk": 1}}, "field_patterns": {"ORDER": [{"re": "\\d+"}]}, "version": 7})");
  // Calls in one driver run in any order: one driver per step.
  EXPECT_EQ(run({write(1, sent)})[0]["resolved"], Json::parse(R"({"ok": true})"));
  auto out = run({read(2)});
  Json expected = Json::parse(R"({"fields": {"ORDER": {"canonical": {"po1": "PO-1"}, "variations": {"po 1": "po1"}}},
                                  "field_patterns": {"ORDER": [{"re": "\\d+"}]}})");
  EXPECT_EQ(out[0]["resolved"], expected);
  // The file itself is indented text, opening with the fields member and ending at the closing
  // brace.
  std::string text = home.read("config/VelcorPDF/field_cache.json");
  EXPECT_EQ(text.substr(0, 15), "{\n  \"fields\": {");
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find("junk"), std::string::npos);
  EXPECT_EQ(text.find("version"), std::string::npos);

  // A cache without patterns replaces the whole content, the old patterns too.
  run({write(3, Json::parse(R"({"fields": {}})"))});
  // With no patterns sent, the file has no field_patterns member at all.
  EXPECT_EQ(home.read("config/VelcorPDF/field_cache.json"), "{\n  \"fields\": {}\n}");
  EXPECT_EQ(run({read(4)})[0]["resolved"], Json::parse(R"({"fields": {}})"));
  // The replacement left no temporary behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 1);
}

// Every refused argument must leave the existing file untouched, byte for byte.
TEST_F(FieldCacheCommands, RefusedCacheLeavesTheOldFileByteIdentical) {
  home.write("config/VelcorPDF/field_cache.json", "{\n  \"fields\": {\"A\": {\"canonical\": {}, \"variations\": {}}}\n}");
  const std::string before = home.read("config/VelcorPDF/field_cache.json");
  // The failures cover a missing member, a wrong value type, null, a string, an empty array and an
  // args object without a cache member.
  auto out = run({
      write(1, Json::parse(R"({"fields": {"O": {"canonical": {}}}})")),
      write(2, Json::parse(R"({"fields": {"O": {"canonical": {"a": 1}, "variations": {}}}})")),
      write(3, nullptr),
      write(4, "text"),
      write(5, Json::array()),
      {{"id", 6}, {"cmd", "write_field_cache"}, {"args", Json::object()}},
  });
  // An argument's errors use the value reader's wording, which carries no position.
  EXPECT_EQ(out[0]["rejected"], "missing field `variations`");
  EXPECT_EQ(out[1]["rejected"], "invalid type: integer `1`, expected a string");
  EXPECT_EQ(out[2]["rejected"], "invalid type: null, expected struct FieldCache");
  EXPECT_EQ(out[3]["rejected"], "invalid type: string \"text\", expected struct FieldCache");
  EXPECT_EQ(out[4]["rejected"], "invalid length 0, expected struct FieldCache with 2 elements");
  // Only the refusal is checked for args without a cache member, not its wording.
  EXPECT_TRUE(out[5].contains("rejected"));
  EXPECT_EQ(home.read("config/VelcorPDF/field_cache.json"), before);
}

// A file that cannot be read is refused with its reading error, never answered as an empty cache.
TEST_F(FieldCacheCommands, BadFilesAreRefusedNotTakenAsEmpty) {
  struct Case {
    std::string content;
    std::string answer;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{\"fields\": {}}", "expected value at line 1 column 1"},
      {"{\"fields\": {}, \"fields\": {}}", "duplicate field `fields` at line 1 column 25"},
      {"{\"fields\": {\"\xFF\": 1}}", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    home.write("config/VelcorPDF/field_cache.json", c.content);
    auto out = run({read(1)});
    EXPECT_EQ(out[0]["rejected"], c.answer) << c.content;
  }
}

// A plain file standing where the folder belongs makes both read and write fail, and it stays as
// it was.
TEST_F(FieldCacheCommands, FileWhereTheFolderBelongs) {
  home.write("config/VelcorPDF", "not a folder");
  auto out = run({read(1), write(2, Json::parse(R"({"fields": {}})"))});
  EXPECT_EQ(out[0]["rejected"], "File exists (os error 17)");
  EXPECT_EQ(out[1]["rejected"], "File exists (os error 17)");
  EXPECT_EQ(home.read("config/VelcorPDF"), "not a folder");
}

// 24 writes of 2000 fields each, mixed with reads, run in one driver whose calls may overlap. Each
// read must therefore see no file (0 fields) or a whole one (2000), never part of one.
TEST_F(FieldCacheCommands, OverlappingWritesAndReadsNeverSeeAPartialFile) {
  std::vector<Json> requests;
  for (int i = 0; i < 24; ++i) {
    Json cache = {{"fields", Json::object()}};
    for (int k = 0; k < 2000; ++k) {
      cache["fields"]["F" + std::to_string(k)] = {{"canonical", {{"v" + std::to_string(i), "value"}}},
                                                  {"variations", Json::object()}};
    }
    requests.push_back(write(2 * i, cache));
    requests.push_back(read(2 * i + 1));
  }
  auto out = run(requests);
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_TRUE(out[i].contains("resolved")) << out[i].dump().substr(0, 300);
    if (i % 2 == 1) {
      std::size_t n = out[i]["resolved"]["fields"].size();
      // Any count other than 0 or 2000 would mean a read saw a half-written file.
      EXPECT_TRUE(n == 0 || n == 2000) << n;
    }
  }
}

// Drivers are killed at random points of a large write. The next write must clear their leftovers,
// and the file must stay whole.
TEST_F(FieldCacheCommands, WritersKilledMidWriteLeaveNoPileAndNoPartialFile) {
  // About half a megabyte of file text, so that a kill often lands inside the write.
  Json cache = {{"fields", Json::object()}};
  for (int k = 0; k < 5000; ++k) {
    cache["fields"]["F" + std::to_string(k)] = {{"canonical", {{"value" + std::to_string(k), "Value"}}},
                                                {"variations", Json::object()}};
  }
  // A complete file of 5000 fields is in place before any kill.
  ASSERT_EQ(run({write(1, cache)})[0]["resolved"], Json::parse(R"({"ok": true})"));
  // The request line is built once, because the kill rounds send it raw.
  const std::string line = write(2, cache).dump();
  // A fixed seed makes the kill timing the same from run to run.
  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    test::Driver driver(env());
    driver.send_raw(line);
    // Each round waits between 0 and 29 999 µs before its driver is killed.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
  }  // each driver is killed (SIGKILL) here, wherever its write was

  // Leftovers of killed writers are gone after the next write, and the file is whole.
  ASSERT_EQ(run({write(3, cache)})[0]["resolved"], Json::parse(R"({"ok": true})"));
  // After the next write, only the cache file is left in the folder.
  EXPECT_EQ(entries(folder()), std::vector<std::string>{"field_cache.json"});
  auto out = run({read(4)});
  ASSERT_TRUE(out[0].contains("resolved")) << out[0].dump().substr(0, 200);
  // The file holds all 5000 fields, so no killed writer left a partial file in its place.
  EXPECT_EQ(out[0]["resolved"]["fields"].size(), 5000u);
}

TEST_F(FieldCacheCommands, CacheFileThatCannotBeReadAnswersItsError) {
  // Runs as root too, where permissions would not stop a read.
  std::filesystem::create_directories(file());
  EXPECT_EQ(run({read(1)})[0]["rejected"], "Is a directory (os error 21)");
  std::filesystem::remove(file());
  // A named pipe at the file's path is refused as not a regular file.
  ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(run({read(2)})[0]["rejected"], std::string(platform::kNotRegularFile));
}

TEST_F(FieldCacheCommands, DeepCacheArgumentIsRefusedNotACrash) {
  auto deep = [](std::size_t depth) {
    return R"({"id":1,"cmd":"write_field_cache","args":{"cache":{"fields":{},"field_patterns":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}}}";
  };
  test::Driver driver(env());
  driver.send_raw(deep(400));     // through the transport, refused by the cache reader
  driver.send_raw(deep(100000));  // refused by the transport's own bound
  std::vector<Json> lines;
  EXPECT_EQ(driver.finish(&lines), 0);
  // Exactly two lines come back: the cache reader's settlement for id 1 and the transport's
  // refusal.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(test::settlement(lines, 1)["rejected"], "recursion limit exceeded");
  bool transport_refused = false;
  // The transport's refusal is found by its error member, not through a settlement by id.
  for (const Json& line : lines) transport_refused |= line.contains("error");
  EXPECT_TRUE(transport_refused);
  // Neither deep argument led to a write.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace velcor::commands
