#pragma once
// The `.env` step of the AI command: find the file from the working directory
// upward and load its KEY=VALUE entries into the process environment.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velcor::commands {

struct DotenvEntry {
  std::string key;
  std::string value;
};

struct DotenvParse {
  std::vector<DotenvEntry> entries;  // in file order
  bool complete = true;              // false: a line could not be parsed and ended the reading
};

// Lines of KEY=VALUE, with blank lines, "#" comments, an optional "export "
// prefix and single- or double-quoted values (which may span lines). Entries
// before a line that cannot be parsed are kept.
DotenvParse parse_dotenv(std::string_view text);

// The first regular file named ".env" in `start` or one of its parents. A folder
// whose entry cannot be inspected (other than by its absence) ends the search.
std::optional<std::string> find_dotenv(const std::string& start);

// Finds and reads the file from the working directory and puts each entry into
// the environment where that variable is unset or not valid UTF-8. Every failure
// is ignored.
void load_dotenv();

}  // namespace velcor::commands
