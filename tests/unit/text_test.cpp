/*
 * Unit tests for two text helpers: an ASCII-only lowercasing that leaves every other byte as it
 * is, and a case-sensitive wildcard matcher in which * takes any run of bytes, ? takes exactly
 * one, and the whole text must be covered.
 */
#include "lib/text.hpp"

#include <gtest/gtest.h>

namespace velcor {
namespace {

TEST(Text, AsciiLowerLeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("PdF.TXT"), "pdf.txt");
  // The characters '@' and '[' sit just outside 'A'..'Z', and '`' and '{' just outside 'a'..'z',
  // so they test the range edges.
  EXPECT_EQ(ascii_lower("\xC3\x84" "B@[`{"), "\xC3\x84" "b@[`{");  // only A..Z change
  EXPECT_EQ(ascii_lower(""), "");
}

TEST(Text, WildcardMatch) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  } cases[] = {
      {"main", "main", true},          {"main", "Main", false},       {"main", "mainx", false},
      {"*", "", true},                 {"*", "anything", true},       {"ma?n", "main", true},
      {"ma?n", "man", false},          {"http://*", "http://a/b", true}, {"http://*", "https://a", false},
      {"*.pdf", "a.b.pdf", true},      {"a*b*c", "aXbYbZc", true},    {"a*b*c", "aXbYbZ", false},
      {"**", "x", true},               {"?", "", false},              {"", "", true},
  };
  // The pattern and text are printed with a failure, so the failing row shows.
  for (const Case& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
  // Bytes after a NUL still count (a C-string matcher would stop there).
  EXPECT_FALSE(wildcard_match("http://*", std::string_view("mailto\0http://x", 15)));
  // With the NUL counted, the text is 10 bytes, longer than the 8-byte pattern.
  EXPECT_FALSE(wildcard_match("mailto:x", std::string_view("mailto:x\0y", 10)));
}

}  // namespace
}  // namespace velcor
