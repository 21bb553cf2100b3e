/*
 * Tests the dotenv reader and the environment helpers it relies on. parse_dotenv turns text into
 * ordered key and value entries and reports whether it read to the end. find_dotenv climbs from a
 * folder towards the root looking for a regular ".env" file. The platform helpers set a variable
 * only when its current value is absent or not valid UTF-8, and only while the environment lock is
 * held. is_valid_utf8 decides what counts as readable.
 */
#include "commands/dotenv.hpp"
#include "platform/core/environment.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace velcor::commands {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Reduces the parsed entries to plain pairs so gtest can compare them directly with the expected
// list.
Entries entries_of(const DotenvParse& p) {
  Entries out;
  for (const auto& e : p.entries) out.emplace_back(e.key, e.value);
  return out;
}

TEST(Dotenv, LinesCommentsQuotesAndExport) {
  struct Case {
    const char* text;
    Entries entries;
    bool complete;
  };
  // Single quotes keep their contents literally, while double quotes process backslash escapes and
  // may span lines. A '#' starts a comment only after whitespace ("no#comment" is kept whole). An
  // empty value, whether bare or quoted, gives an empty string.
  const Case cases[] = {
      {"A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}, true},
      {"# comment\n\n   \n  # indented comment\nA=1", {{"A", "1"}}, true},
      {"export KEY=abc\nexport\tT=1", {{"KEY", "abc"}, {"T", "1"}}, true},
      {"  A  =  spaced value  \n", {{"A", "spaced value"}}, true},
      {"A=value # trailing comment\nB=no#comment", {{"A", "value"}, {"B", "no#comment"}}, true},
      {"A='single $X \\n # kept'\n", {{"A", "single $X \\n # kept"}}, true},
      {"A=\"double \\\"q\\\" \\\\ \\n \\t \\$X\" # after\n", {{"A", "double \"q\" \\ \n \t $X"}}, true},
      {"A=\"multi\nline\"\nB=2", {{"A", "multi\nline"}, {"B", "2"}}, true},
      {"A=\nB=''\nC=\"\"", {{"A", ""}, {"B", ""}, {"C", ""}}, true},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}, true},
      {"a.b_C9=x", {{"a.b_C9", "x"}}, true},
      {"A=caf\u00e9", {{"A", "caf\u00e9"}}, true},
      // A line that cannot be parsed ends the reading; what came before stays.
      {"A=1\nNOT A LINE\nGROQ_API_KEY=k", {{"A", "1"}}, false},
      {"A=1\n9X=2\nB=3", {{"A", "1"}}, false},
      {"A=\"unterminated\nB=2", {}, false},
      {"A='x' y\nB=2", {}, false},
      {"=value", {}, false},
      {"export =1", {}, false},
      {"A=1\nB=\xff\xfe\nC=3", {{"A", "1"}}, false},
  };
  for (const Case& c : cases) {
    DotenvParse p = parse_dotenv(c.text);
    EXPECT_EQ(entries_of(p), c.entries) << c.text;
    // complete is false whenever parsing stopped at a bad line, even though the entries read
    // before it are returned.
    EXPECT_EQ(p.complete, c.complete) << c.text;
  }
}

TEST(Dotenv, FoundInTheFolderOrTheNearestParent) {
  test::TempFolder root;
  // Writing an empty file is how the nested folders a/b/c get created.
  root.write("a/b/c/keep", "");
  root.write("a/.env", "X=1");
  // The search starts in the given folder itself, and a trailing slash on that folder makes no
  // difference.
  EXPECT_EQ(find_dotenv(root / "a/b/c"), root / "a/.env");
  EXPECT_EQ(find_dotenv(root / "a/b/c/"), root / "a/.env");
  root.write("a/b/c/.env", "X=2");
  EXPECT_EQ(find_dotenv(root / "a/b/c"), root / "a/b/c/.env");
  // A folder named ".env" is passed over.
  std::filesystem::create_directories(root / "a/b/.env");
  EXPECT_EQ(find_dotenv(root / "a/b"), root / "a/.env");
}

TEST(Dotenv, AnEntryThatCannotBeInspectedEndsTheSearch) {
  test::TempFolder root;
  root.write("a/.env", "X=1");
  root.write("a/b/c/keep", "");
  // A link to nowhere counts as absent; a link loop cannot be inspected.
  std::filesystem::create_symlink("missing", root / "a/b/c/.env");
  EXPECT_EQ(find_dotenv(root / "a/b/c"), root / "a/.env");
  // This link points to its own name, so inspecting it loops. The search then returns nullopt
  // rather than going on to the a/.env file higher up.
  std::filesystem::create_symlink(".env", root / "a/b/.env");
  EXPECT_EQ(find_dotenv(root / "a/b/c"), std::nullopt);
}

TEST(Dotenv, ASetVariableIsNeverReplaced) {
  // The process id keeps the name apart from the same test running in another process.
  const std::string name = "VELCOR_DOTENV_TEST_" + std::to_string(::getpid());
  ::unsetenv(name.c_str());
  {
    // The _locked setter expects environment_lock to be held by the caller for the duration of the
    // call.
    std::unique_lock lock(platform::environment_lock());
    platform::set_environment_if_unreadable_locked(name, "first");
    // The variable already holds "first", which is valid UTF-8, so this call leaves it as it is.
    platform::set_environment_if_unreadable_locked(name, "second");
  }
  EXPECT_EQ(platform::read_environment(name), "first");
  // A value that is not UTF-8 counts as unreadable and is replaced.
  ::setenv(name.c_str(), "\xff", 1);
  // read_environment treats a value that is not valid UTF-8 as absent.
  EXPECT_EQ(platform::read_environment(name), std::nullopt);
  {
    std::unique_lock lock(platform::environment_lock());
    platform::set_environment_if_unreadable_locked(name, "third");
  }
  EXPECT_EQ(platform::read_environment(name), "third");
  ::unsetenv(name.c_str());
}

TEST(Utf8, Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The table mixes well-formed byte sequences with ill-formed ones, including truncated ones; the
  // empty string counts as valid.
  const Case cases[] = {
      {"", true}, {"plain", true}, {"caf\u00e9 \u4e2d \U0001F600", true},
      {"\xc3", false}, {"\xc0\xaf", false}, {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
      {"\xe2\x82", false}, {"\x80", false}, {"\xef\xbf\xbf", true},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace velcor::commands
