/*
 * Reads a .env file in three steps. A one-pass cursor parser turns the text into key and value
 * pairs. find_dotenv walks from a folder up to the root for the first regular .env file.
 * load_dotenv joins the two for the working directory and sets the entries under the environment
 * lock through the set-if-unreadable call. Parsing stops at the first bad line and keeps the
 * entries before it.
 */
#include "commands/dotenv.hpp"

#include "platform/core/environment.hpp"
#include "platform/core/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace velcor::commands {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool key_char(char c) { return key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  DotenvParse run() {
    DotenvParse out;
    while (i_ < s_.size()) {
      skip_blanks();
      if (at_line_end()) {
        next_line();
        continue;
      }
      if (s_[i_] == '#') {
        skip_to_line_end();
        next_line();
        continue;
      }
      std::size_t start = i_;
      auto entry = parse_entry();
      // The entry's own bytes, including any lines a quoted value spans, must be valid UTF-8.
      // Otherwise reading ends with complete false.
      if (!entry || !platform::is_valid_utf8(s_.substr(start, i_ - start))) {
        out.complete = false;
        break;
      }
      out.entries.push_back(std::move(*entry));
      next_line();
    }
    return out;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;

  bool at_end() const { return i_ >= s_.size(); }
  // A line ends at "\n" or at "\r\n".
  bool at_line_end() const {
    // A lone "\r" ends a line only as the last byte; anywhere else it is ordinary value text.
    return at_end() || s_[i_] == '\n' || (s_[i_] == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') ||
           (s_[i_] == '\r' && i_ + 1 == s_.size());
  }
  void skip_blanks() {
    while (!at_end() && is_blank(s_[i_])) ++i_;
  }
  void skip_to_line_end() {
    while (!at_line_end()) ++i_;
  }
  void next_line() {
    if (at_end()) return;
    if (s_[i_] == '\r') ++i_;
    if (!at_end() && s_[i_] == '\n') ++i_;
  }

  std::optional<DotenvEntry> parse_entry() {
    // Exactly one blank must follow "export", so "export=1" is read as the key export.
    if (s_.substr(i_, 7) == "export " || s_.substr(i_, 7) == "export\t") {
      i_ += 7;
      skip_blanks();
    }
    if (at_end() || !key_start(s_[i_])) return std::nullopt;
    std::size_t key_begin = i_;
    while (!at_end() && key_char(s_[i_])) ++i_;
    DotenvEntry entry;
    entry.key = std::string(s_.substr(key_begin, i_ - key_begin));
    skip_blanks();
    if (at_end() || s_[i_] != '=') return std::nullopt;
    ++i_;
    skip_blanks();
    if (!at_end() && (s_[i_] == '\'' || s_[i_] == '"')) {
      auto value = s_[i_] == '\'' ? single_quoted() : double_quoted();
      if (!value) return std::nullopt;
      entry.value = std::move(*value);
      // Only blanks or a comment may follow the closing quote.
      skip_blanks();
      if (!at_line_end() && s_[i_] != '#') return std::nullopt;
      skip_to_line_end();
      return entry;
    }
    entry.value = unquoted();
    return entry;
  }

  std::optional<std::string> single_quoted() {
    ++i_;
    // Single quotes take every byte up to the next quote verbatim, newlines included, with no
    // escapes.
    std::size_t close = s_.find('\'', i_);
    if (close == std::string_view::npos) return std::nullopt;
    std::string value(s_.substr(i_, close - i_));
    i_ = close + 1;
    return value;
  }

  std::optional<std::string> double_quoted() {
    ++i_;
    std::string value;
    while (!at_end()) {
      char c = s_[i_++];
      if (c == '"') return value;
      if (c != '\\') {
        value.push_back(c);
        continue;
      }
      // A backslash as the last byte leaves the value unclosed.
      if (at_end()) return std::nullopt;
      char e = s_[i_++];
      switch (e) {
        case 'n': value.push_back('\n'); break;
        case 'r': value.push_back('\r'); break;
        case 't': value.push_back('\t'); break;
        case '"':
        case '\\':
        case '\'':
        case '$': value.push_back(e); break;
        default:  // an unknown escape stays as written
          value.push_back('\\');
          value.push_back(e);
      }
    }
    return std::nullopt;
  }

  // Up to the end of the line or a "#" after a blank, trailing blanks dropped.
  std::string unquoted() {
    std::size_t begin = i_;
    std::size_t end = i_;
    while (!at_line_end()) {
      // A "#" begins a comment only after a blank, so "a#b" stays whole while "a #b" gives "a".
      if (s_[i_] == '#' && i_ > begin && is_blank(s_[i_ - 1])) {
        skip_to_line_end();
        break;
      }
      ++i_;
      // end moves only past non-blank bytes, which drops trailing blanks: "v  " gives "v".
      if (!is_blank(s_[i_ - 1])) end = i_;
    }
    return std::string(s_.substr(begin, end - begin));
  }
};

}  // namespace

DotenvParse parse_dotenv(std::string_view text) { return Parser(text).run(); }

std::optional<std::string> find_dotenv(const std::string& start) {
  std::string dir = start;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  for (;;) {
    std::string candidate = (dir == "/" ? "" : dir) + "/.env";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) return candidate;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return std::nullopt;
    }
    if (dir == "/" || dir.empty()) return std::nullopt;
    auto slash = dir.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    // The parent comes from cutting at the last slash: "/a" becomes "/", whose candidate is
    // "/.env".
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
}

void load_dotenv() {
  std::string cwd(4096, '\0');
  // getcwd fails with ERANGE when the buffer is too short. The buffer then doubles from 4096 and
  // the call retries, while any other error gives up silently.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return;
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  auto path = find_dotenv(cwd);
  if (!path) return;
  auto content = platform::read_whole_file(*path);
  if (!content) return;
  DotenvParse parsed =
      parse_dotenv(std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
  // The lock is held across all the sets, so the entries go in as one step for other holders of
  // the environment lock.
  std::unique_lock lock(platform::environment_lock());
  for (const DotenvEntry& e : parsed.entries) platform::set_environment_if_unreadable_locked(e.key, e.value);
}

}  // namespace velcor::commands
