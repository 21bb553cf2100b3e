#pragma once
// The single user message of the AI field request.

#include <string>
#include <string_view>
#include <vector>

namespace velcor::commands {

// One hint line per field name, in order. "TO", "INVOICE" and "ORDER" (compared
// after full Unicode upper-casing of the whole name) get their own lines; any
// other name gets the generic line with the name as written.
std::vector<std::string> field_hints(const std::vector<std::string>& field_names);

// The whole prompt: the keys, the hint lines and the document text in the template.
std::string build_extraction_prompt(const std::vector<std::string>& field_names, std::string_view ocr_text);

// Full Unicode upper-case mapping, independent of the process locale ("ß" -> "SS").
std::string to_upper_full(std::string_view text);

}  // namespace velcor::commands
