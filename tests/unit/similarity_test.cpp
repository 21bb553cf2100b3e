/*
 * Checks levenshtein_similarity through the command dispatcher and through its helpers
 * normalize_text and similarity_score. A table fixes the normalized form of each input and the
 * score text, and asks for the score both ways round, so the result must not depend on argument
 * order. The expected scores fit one minus the edit distance divided by the longer normalized
 * length. Long texts and a missing argument are covered separately.
 */
#include "commands/similarity.hpp"
#include "lib/bridge.hpp"

#include <gtest/gtest.h>

namespace velcor {
namespace {

// The answer text of levenshtein_similarity through the bridge, which runs it at once.
std::string answer(const std::string& a, const std::string& b) {
  Invocation call;
  call.command = "levenshtein_similarity";
  call.payload = Json{{"a", a}, {"b", b}};
  std::string text;
  // A rejected call gets a "rejected " prefix, so an error message cannot pass as an expected
  // score text.
  call.responder = Responder([&text](bool ok, std::string json) { text = (ok ? "" : "rejected ") + json; });
  EXPECT_TRUE(command_dispatcher(call));
  return text;
}

TEST(Similarity, ExampleTableBothWays) {
  struct Case {
    const char* a;
    const char* b;
    const char* na;
    const char* nb;
    const char* score;
  };
  // Worked examples: "purchase order" against "purchase orders" is one insertion over 15
  // characters, so 1 - 1/15 = 0.9333. "12345" against "12354" takes two substitutions, so 1 - 2/5
  // = 0.6. Two empty normalized texts score 1.0, while an empty text against a non-empty one
  // scores 0.0.
  const Case cases[] = {
      {"Invoice No. 123", "invoice no 123", "invoice no 123", "invoice no 123", "1.0"},
      {"purchase order", "Purchase Orders", "purchase order", "purchase orders", "0.9333333333333333"},
      {"INV-001", "inv 01", "inv 001", "inv 01", "0.8571428571428572"},
      {"ACME Ltd.", "Acme Limited", "acme ltd", "acme limited", "0.6666666666666667"},
      {"Caf\u00e9", "cafe", "caf", "cafe", "0.75"},
      {"12345", "12354", "12345", "12354", "0.6"},
      {"abc", "", "abc", "", "0.0"},
      {"!!!", "  ", "", "", "1.0"},
      {"", "", "", "", "1.0"},
      {"PO-1234", "po 1234", "po 1234", "po 1234", "1.0"},
      {"\u00c9t\u00e9 \u4e2d\u6587", "\u00a0\u2003", "t", "", "0.0"},
      {"\u212aelvin", "kelvin", "kelvin", "kelvin", "1.0"},
      {"\u0130stanbul", "istanbul", "i stanbul", "istanbul", "0.8888888888888888"},
      {"\t Line\none\r\n", "line one", "line one", "line one", "1.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(commands::normalize_text(c.a), c.na) << c.a;
    EXPECT_EQ(commands::normalize_text(c.b), c.nb) << c.b;
    EXPECT_EQ(answer(c.a, c.b), c.score) << c.a << " / " << c.b;
    EXPECT_EQ(answer(c.b, c.a), c.score) << c.b << " / " << c.a;
  }
}

TEST(Similarity, LongTextsAndMissingArguments) {
  std::string a(3000, 'a');
  std::string b = a;
  b[1500] = 'b';
  EXPECT_DOUBLE_EQ(commands::similarity_score(a, b), 1.0 - 1.0 / 3000.0);
  // An empty side gives 0.0 here too, as in the table.
  EXPECT_EQ(commands::similarity_score(a, ""), 0.0);

  Invocation call;
  call.command = "levenshtein_similarity";
  call.payload = Json{{"a", "x"}};
  std::string text;
  call.responder = Responder([&text](bool, std::string json) { text = json; });
  EXPECT_TRUE(command_dispatcher(call));
  // This responder ignores ok, so text is the bare message, and the message names the missing key.
  EXPECT_NE(text.find("missing required key b"), std::string::npos) << text;
}

}  // namespace
}  // namespace velcor
