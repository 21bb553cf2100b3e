/*
 * Builds the one user message that asks the model for the named fields: a fixed rule block, the
 * keys joined by commas, one hint line per field, then the OCR text. Field names are matched to
 * their special hints after ICU full upper-casing, so the match depends neither on letter case nor
 * on the process locale.
 */
#include "commands/ai_prompt.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>

namespace velcor::commands {

std::string to_upper_full(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no Turkish or Lithuanian rules, whatever LC_CTYPE says.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  // Three bytes per input byte, plus a little more, is the first guess. A longer mapping reports
  // U_BUFFER_OVERFLOW_ERROR together with the length it needs.
  std::string out(text.size() * 3 + 4, '\0');
  // There are two tries: the guess, then the size the overflow reported. Any other failure, like a
  // failed open, gives the text back unchanged.
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

std::vector<std::string> field_hints(const std::vector<std::string>& field_names) {
  std::vector<std::string> lines;
  lines.reserve(field_names.size());
  for (const std::string& name : field_names) {
    std::string upper = to_upper_full(name);
    // Only the comparison uses the upper-cased name. For example, "Invoice" and "invoice" both get
    // the INVOICE line, while the generic line keeps the name as written.
    if (upper == "TO") {
      lines.emplace_back("TO: the recipient company name (e.g. MORVALE TRADERS (K) LTD)");
    } else if (upper == "INVOICE") {
      lines.emplace_back("INVOICE: the invoice number (e.g. INV-001, 12345) \u2014 NOT the word 'invoice'");
    } else if (upper == "ORDER") {
      lines.emplace_back(
          "ORDER: the order reference number or PO number (e.g. JQZ01024, PO-1234) \u2014 NOT the document type");
    } else {
      lines.push_back(name + ": the actual value for this field, not the label itself");
    }
  }
  return lines;
}

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string build_extraction_prompt(const std::vector<std::string>& field_names, std::string_view ocr_text) {
  std::string prompt =
      "You are a document parser. Extract ONLY the following fields from the document text below.\n"
      "Rules:\n"
      "- Return ONLY a JSON object with these exact keys: ";
  // The key list uses the names as given, not upper-cased.
  prompt += join(field_names, ", ");
  prompt +=
      "\n- Each value must be the actual data value, never the field label or document type\n"
      "- Use null if a field is genuinely not present\n"
      "\n"
      "Fields to extract:\n";
  prompt += join(field_hints(field_names), "\n");
  prompt += "\n\nDocument text:\n";
  prompt += ocr_text;
  return prompt;
}

}  // namespace velcor::commands
