/*
 * Tests extract_json_object and read_json_text through outcome, which flattens each result into
 * compact JSON or into "ERR " plus the message. The candidate runs from the first '{' to the last
 * '}' and must parse as exactly one JSON text. Keys come out sorted, and the last duplicate key
 * wins. Numbers keep their integer or floating form. Nesting deeper than 127 levels is refused
 * with a message that names the limit.
 */
#include "commands/ai_json.hpp"

#include <gtest/gtest.h>

namespace velcor::commands {
namespace {

constexpr const char* kNotFound = "No JSON found in response";
constexpr const char* kParseFailed = "Failed to parse JSON from AI response: ";

// The object as compact text, or "ERR " and the failure.
std::string outcome(std::string_view content) {
  auto r = extract_json_object(content);
  // On failure the message is prefixed with "ERR ", so a failed case can never equal an expected
  // object text.
  return r ? to_compact_json(*r) : "ERR " + r.error();
}

TEST(ExtractJsonObject, FirstOpeningToLastClosingBrace) {
  struct Case {
    std::string content;
    std::string expected;
  };
  // Example: for [{"a":1}] the span from the first '{' to the last '}' is {"a":1}, so the
  // surrounding array is dropped. Braces inside string values do not confuse the span as long as
  // the last '}' still closes the object.
  const Case cases[] = {
      {R"({"ORDER":"JQZ01024","TO":"MORVALE TRADERS (K) LTD"})", R"({"ORDER":"JQZ01024","TO":"MORVALE TRADERS (K) LTD"})"},
      {"Here are the fields:\n```json\n{\n  \"TO\": \"Acme\",\n  \"ORDER\": null\n}\n```\nHope this helps.",
       R"({"ORDER":null,"TO":"Acme"})"},
      {"{}", "{}"},
      {R"([{"a":1}])", R"({"a":1})"},
      {R"({"note":"use {braces} freely","b":"}"})", R"({"b":"}","note":"use {braces} freely"})"},
      {R"({"k":1,"k":2,"k":3})", R"({"k":3})"},
      {R"({"z":1,"a":{"y":[1,{"c":null,"b":true}]},"M":"x"})", R"({"M":"x","a":{"y":[1,{"b":true,"c":null}]},"z":1})"},
      {" \t{ \"a\" : 1 } \n", R"({"a":1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.content), c.expected) << c.content;
}

TEST(ExtractJsonObject, NoObjectFound) {
  // Each input lacks a '{' followed later by a '}': it is empty, has no braces, has only one kind,
  // or has its closing brace before the opening one.
  for (const char* content : {"", "no braces here", "{", "}", "} and then {\"a\": 1", "text { unfinished"}) {
    EXPECT_EQ(outcome(content), std::string("ERR ") + kNotFound) << content;
  }
}

TEST(ExtractJsonObject, CandidateThatIsNotOneJsonText) {
  const char* cases[] = {
      R"({"a":1} and another {"b":2})",                   // two objects
      R"({"a":1} (the braces {} mark the object))",       // a brace in prose after it
      R"({'a': 1})",                                      // not JSON
      R"({"a": 01})",                                     // leading zero
      R"({"a": "\ud800"})",                               // lone surrogate escape
      "{\"a\": \"tab\there\"}",                           // raw control character
      "{\"a\": \"line\nbreak\"}",
      R"({"a": 1e400})",                                  // out of range
      R"({"a": NaN})",
      R"({"a": 1,})",
  };
  for (const char* content : cases) {
    std::string got = outcome(content);
    // The message must start with the parse-failure prefix, carry some detail after it, and not
    // expose the JSON library's raw "[json.exception" tag.
    EXPECT_TRUE(got.starts_with(std::string("ERR ") + kParseFailed)) << content << " -> " << got;
    EXPECT_GT(got.size(), std::string("ERR ").size() + std::string(kParseFailed).size()) << content;
    EXPECT_EQ(got.find("[json.exception"), std::string::npos) << got;
  }
}

TEST(ExtractJsonObject, NumbersKeepTheirForm) {
  EXPECT_EQ(outcome(R"({"i":-9223372036854775808,"u":18446744073709551615,"f":1.0,"g":0.1,"e":2E3,"z":-0,"n":-0.0,"s":1.5e-7})"),
            R"({"e":2000.0,"f":1.0,"g":0.1,"i":-9223372036854775808,"n":-0.0,"s":1.5e-07,"u":18446744073709551615,"z":0})");
}

TEST(ExtractJsonObject, EscapesAndUnicodeSurvive) {
  EXPECT_EQ(outcome(R"({"a":"\u00e9\ud83d\ude00\n\"","b":"Caf\u00e9"})"),
            "{\"a\":\"\u00e9\U0001F600\\n\\\"\",\"b\":\"Caf\u00e9\"}");
}

// `levels` nested containers, the object outermost: {"a":[[...[]...]]}
std::string nested(int levels, char inner = '[') {
  // With '[' this puts levels-1 brackets inside the object; for example, nested(3) is {"a":[[]]},
  // the object counting as one level.
  std::string open(static_cast<std::size_t>(levels - 1), inner);
  std::string close(static_cast<std::size_t>(levels - 1), inner == '[' ? ']' : '}');
  if (inner == '{') {
    open.clear();
    close.clear();
    // Objects need keys and a final value, so they are rebuilt. For example, nested(3, '{') is
    // {"a":{"k":{"k":1}}}.
    for (int i = 1; i < levels; ++i) {
      open += "{\"k\":";
      close += "}";
    }
    open += "1";
  }
  return "{\"a\":" + open + close + "}";
}

TEST(ExtractJsonObject, NestingUpTo127LevelsCountingTheObject) {
  EXPECT_TRUE(extract_json_object(nested(127)).has_value());
  EXPECT_TRUE(extract_json_object(nested(127, '{')).has_value());
  // 128 is one level past the limit; 5000 checks that a far deeper input is refused the same way.
  for (const std::string& deep : {nested(128), nested(128, '{'), nested(5000)}) {
    auto r = extract_json_object(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(kParseFailed)) << r.error();
    EXPECT_NE(r.error().find("127"), std::string::npos) << r.error();
  }
  // A syntax fault before the deep part is the one reported.
  auto early = extract_json_object("{\"a\": x, \"b\": " + std::string(200, '[') + std::string(200, ']') + "}");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().find("127"), std::string::npos) << early.error();
}

TEST(ReadJsonText, WhiteSpaceOnlyAroundTheValue) {
  // Whitespace around the value is accepted; trailing text, empty input or an HTML error page are
  // not.
  EXPECT_TRUE(read_json_text(" \n[1, 2]\r\n\t").has_value());
  EXPECT_FALSE(read_json_text("[1] x").has_value());
  EXPECT_FALSE(read_json_text("").has_value());
  EXPECT_FALSE(read_json_text("<html><body>Bad gateway</body></html>").has_value());
}

}  // namespace
}  // namespace velcor::commands
