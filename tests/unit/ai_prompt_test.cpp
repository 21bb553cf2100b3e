/*
 * Tests field_hints, to_upper_full and build_extraction_prompt. A name gets one of the three
 * specific hints only when its full upper-case form, computed without regard to locale, equals
 * ORDER, TO or INVOICE exactly, with no trimming. Any other name gets the generic hint, built from
 * the name as written. The prompt tests pin the whole template text, including an empty name list
 * and document text passed through unchanged.
 */
#include "commands/ai_prompt.hpp"

#include <gtest/gtest.h>

namespace velcor::commands {
namespace {

using Names = std::vector<std::string>;

const std::string kTo = "TO: the recipient company name (e.g. MORVALE TRADERS (K) LTD)";
const std::string kInvoice = "INVOICE: the invoice number (e.g. INV-001, 12345) \u2014 NOT the word 'invoice'";
const std::string kOrder =
    "ORDER: the order reference number or PO number (e.g. JQZ01024, PO-1234) \u2014 NOT the document type";
// The generic hint keeps the name's original spelling, so the expected line shows the name as
// given, not its upper-cased form.
std::string generic(const std::string& name) { return name + ": the actual value for this field, not the label itself"; }

TEST(FieldHints, OneLinePerNameByItsFullUpperCase) {
  struct Case {
    Names names;
    Names hints;
  };
  // Spaces around ORDER or TO prevent a match, as do a prefix such as INV or an empty name;
  // repeated names give one hint each, and no names give no hints.
  const Case cases[] = {
      {{"order", "To", "Invoice No"}, {kOrder, kTo, generic("Invoice No")}},
      {{"ORDER "}, {generic("ORDER ")}},
      {{" TO"}, {generic(" TO")}},
      {{"INV"}, {generic("INV")}},
      {{"TO", "to"}, {kTo, kTo}},
      {{"\u0131nvo\u0131ce"}, {kInvoice}},   // dotless i upper-cases to I
      {{"\u0130NVOICE"}, {generic("\u0130NVOICE")}},  // dotted capital I stays itself
      {{"\u00dfTO"}, {generic("\u00dfTO")}},  // "SSTO"
      {{"T\uFF2F"}, {generic("T\uFF2F")}},    // a full-width O is no O
      {{"oRdEr", "iNvOiCe"}, {kOrder, kInvoice}},
      {{""}, {generic("")}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(field_hints(c.names), c.hints) << (c.names.empty() ? "(none)" : c.names[0]);
  }
}

TEST(FieldHints, UpperCasingIsFullAndIgnoresTheLocale) {
  EXPECT_EQ(to_upper_full("stra\u00dfe"), "STRASSE");
  // Both the dotless i and the plain i become I, whatever the process locale says.
  EXPECT_EQ(to_upper_full("\u0131i"), "II");
  // The fi ligature expands to two letters, so the result can be longer than the input.
  EXPECT_EQ(to_upper_full("\ufb01x"), "FIX");
  // Characters without an upper-case form, such as the CJK one, pass through unchanged.
  EXPECT_EQ(to_upper_full("caf\u00e9 \u4e2d"), "CAF\u00c9 \u4e2d");
  EXPECT_EQ(to_upper_full(""), "");
}

TEST(ExtractionPrompt, TheWholeTemplate) {
  EXPECT_EQ(build_extraction_prompt({"ORDER", "TO", "Invoice No"}, "PO JQZ01024\nMorvale Traders"),
            "You are a document parser. Extract ONLY the following fields from the document text below.\n"
            "Rules:\n"
            "- Return ONLY a JSON object with these exact keys: ORDER, TO, Invoice No\n"
            "- Each value must be the actual data value, never the field label or document type\n"
            "- Use null if a field is genuinely not present\n"
            "\n"
            "Fields to extract:\n" +
                kOrder + "\n" + kTo + "\n" + generic("Invoice No") +
                "\n"
                "\n"
                "Document text:\n"
                "PO JQZ01024\nMorvale Traders");
}

TEST(ExtractionPrompt, NoNamesAndNoText) {
  // With no names, the key list is empty after the colon and the hint block becomes an empty line,
  // so the fixed lines keep their places.
  EXPECT_EQ(build_extraction_prompt({}, ""),
            "You are a document parser. Extract ONLY the following fields from the document text below.\n"
            "Rules:\n"
            "- Return ONLY a JSON object with these exact keys: \n"
            "- Each value must be the actual data value, never the field label or document type\n"
            "- Use null if a field is genuinely not present\n"
            "\n"
            "Fields to extract:\n"
            "\n"
            "\n"
            "Document text:\n");
}

TEST(ExtractionPrompt, DocumentTextGoesInUnchanged) {
  // The text imitates prompt lines, JSON, backslashes, quotes and surrounding spaces, to show it
  // is neither escaped nor trimmed.
  const std::string text = "  {\"ORDER\": \"x\"}\r\nFields to extract:\n- Use null \\ \"quoted\"  ";
  std::string prompt = build_extraction_prompt({"to", "to"}, text);
  EXPECT_TRUE(prompt.ends_with("\n\nDocument text:\n" + text));
  // Repeated names are kept as given, both in the key list and as two hint lines.
  EXPECT_NE(prompt.find("these exact keys: to, to\n"), std::string::npos);
  EXPECT_NE(prompt.find("Fields to extract:\n" + kTo + "\n" + kTo + "\n\nDocument text:"), std::string::npos);
}

}  // namespace
}  // namespace velcor::commands
