#include "commands/field_cache.hpp"

#include "commands/commands.hpp"
#include "lib/runtime.hpp"
#include "platform/core/files.hpp"
#include "platform/core/folders.hpp"
#include "platform/core/paths.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace velcor::commands {
namespace {

constexpr std::string_view kCacheExpected = "struct FieldCache";
constexpr std::string_view kBucketExpected = "struct FieldBucket";
constexpr std::string_view kCacheLength = "struct FieldCache with 2 elements";
constexpr std::string_view kBucketLength = "struct FieldBucket with 2 elements";

// Objects and arrays nest at most this deep, the record itself counting as one:
// a crafted file of brackets must not run the reader out of stack.
constexpr std::size_t kMaxNesting = 128;
constexpr std::string_view kTooDeep = "recursion limit exceeded";

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

// ---- text reader ----------------------------------------------------------------
// Streams the text once, like the value reader walks a value, so that record
// members that occur twice can be refused and every message can carry its place.

class TextReader {
 public:
  explicit TextReader(std::string_view text) : s_(text) {}

  std::expected<FieldCache, std::string> read() {
    FieldCache cache;
    skip_ws();
    if (!read_cache(cache)) return std::unexpected(error_);
    skip_ws();
    if (i_ < s_.size()) {
      fail_at("trailing characters", i_ + 1);
      return std::unexpected(error_);
    }
    return cache;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  std::string error_;

  struct Nesting {
    std::size_t& depth;
    explicit Nesting(std::size_t& d) : depth(++d) {}
    ~Nesting() { --depth; }
  };

  // `pos` counts the bytes read up to and including the fault.
  bool fail_at(std::string_view message, std::size_t pos) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < pos && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    std::size_t column = pos >= line_start ? pos - line_start : 0;
    error_ = std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return false;
  }
  bool fail_here(std::string_view message) { return fail_at(message, i_ + (i_ < s_.size() ? 1 : 0)); }
  bool fail_after(std::string_view message) { return fail_at(message, i_); }

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool eof_value() { return fail_after("EOF while parsing a value"); }

  // ---- generic values ----
  bool parse_value(Json& out) {
    skip_ws();
    if (at_end()) return eof_value();
    char c = peek();
    if (c == '{') return parse_object(out);
    if (c == '[') return parse_array(out);
    if (c == '"') {
      std::string text;
      if (!parse_string(text)) return false;
      out = std::move(text);
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
    if (c == 't') return parse_literal("true", Json(true), out);
    if (c == 'f') return parse_literal("false", Json(false), out);
    if (c == 'n') return parse_literal("null", Json(nullptr), out);
    return fail_here("expected value");
  }

  bool parse_literal(std::string_view word, Json value, Json& out) {
    for (char w : word) {
      if (at_end()) return fail_after("EOF while parsing a value");
      if (peek() != w) return fail_here("expected ident");
      ++i_;
    }
    out = std::move(value);
    return true;
  }

  bool parse_number(Json& out) {
    std::size_t start = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++i_;
    }
    if (at_end()) return fail_after("EOF while parsing a value");
    if (peek() == '0') {
      ++i_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    } else {
      return fail_here("invalid number");
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++i_;
      if (at_end()) return fail_after("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return fail_here("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) return fail_after("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return fail_here("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (integral) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = v;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ptr != last || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
      return fail_after("invalid number");
    }
    if (r.ec == std::errc::result_out_of_range && (d > 1.0 || d < -1.0)) {
      return fail_after("number out of range");
    }
    out = d;
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(unsigned& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail_after("EOF while parsing a string");
      int h = hex_value(peek());
      if (h < 0) return fail_here("invalid escape");
      out = out * 16 + static_cast<unsigned>(h);
      ++i_;
    }
    return true;
  }

  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // At the opening quote. The text is known to be valid UTF-8 already.
  bool parse_string(std::string& out) {
    ++i_;
    for (;;) {
      std::size_t run = i_;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' && static_cast<unsigned char>(s_[run]) >= 0x20) {
        ++run;
      }
      out.append(s_.substr(i_, run - i_));
      i_ = run;
      if (at_end()) return fail_after("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      ++i_;
      if (at_end()) return fail_after("EOF while parsing a string");
      char e = peek();
      ++i_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!read_hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_after("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              return fail_after("unexpected end of hex escape");
            }
            i_ += 2;
            unsigned low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_after("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: --i_; return fail_here("invalid escape");
      }
    }
  }

  // Walks an object's members; `member` reads each value and may refuse.
  template <class Member>
  bool walk_object(Member&& member) {
    Nesting nesting(depth_);
    if (depth_ > kMaxNesting) return fail_here(kTooDeep);
    ++i_;  // '{'
    skip_ws();
    if (at_end()) return fail_after("EOF while parsing an object");
    if (peek() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (at_end()) return fail_after("EOF while parsing an object");
      if (peek() != '"') return fail_here(peek() == '}' ? "trailing comma" : "key must be a string");
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (at_end()) return fail_after("EOF while parsing an object");
      if (peek() != ':') return fail_here("expected `:`");
      ++i_;
      skip_ws();
      if (!member(key)) return false;
      skip_ws();
      if (at_end()) return fail_after("EOF while parsing an object");
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == '}') {
        ++i_;
        return true;
      }
      return fail_here("expected `,` or `}`");
    }
  }

  // Walks an array's elements; `element(index)` reads each one.
  template <class Element>
  bool walk_array(Element&& element, std::size_t& count) {
    count = 0;
    Nesting nesting(depth_);
    if (depth_ > kMaxNesting) return fail_here(kTooDeep);
    ++i_;  // '['
    skip_ws();
    if (at_end()) return fail_after("EOF while parsing a list");
    if (peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (at_end()) return fail_after("EOF while parsing a list");
      if (peek() == ']') return fail_here("trailing comma");
      if (!element(count)) return false;
      ++count;
      skip_ws();
      if (at_end()) return fail_after("EOF while parsing a list");
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == ']') {
        ++i_;
        return true;
      }
      return fail_here("expected `,` or `]`");
    }
  }

  bool parse_object(Json& out) {
    out = Json::object();
    return walk_object([&](const std::string& key) {
      Json v;
      if (!parse_value(v)) return false;
      out[key] = std::move(v);  // a repeated key keeps its last value
      return true;
    });
  }

  bool parse_array(Json& out) {
    out = Json::array();
    std::size_t count = 0;
    return walk_array(
        [&](std::size_t) {
          Json v;
          if (!parse_value(v)) return false;
          out.push_back(std::move(v));
          return true;
        },
        count);
  }

  // A value that is not the expected kind: read it to name it in the refusal.
  bool refuse_type(std::string_view expected) {
    Json v;
    if (!parse_value(v)) return false;
    return fail_after(invalid_type_text(v, expected));
  }

  // ---- records ----
  bool read_string(std::string& out) {
    skip_ws();
    if (at_end()) return eof_value();
    if (peek() != '"') return refuse_type("a string");
    return parse_string(out);
  }

  bool read_string_map(std::unordered_map<std::string, std::string>& out) {
    skip_ws();
    if (at_end()) return eof_value();
    if (peek() != '{') return refuse_type("a map");
    return walk_object([&](const std::string& key) {
      std::string value;
      if (!read_string(value)) return false;
      out.insert_or_assign(key, std::move(value));
      return true;
    });
  }

  bool read_bucket(FieldBucket& out) {
    skip_ws();
    if (at_end()) return eof_value();
    if (peek() == '[') {
      std::size_t count = 0;
      bool ok = walk_array(
          [&](std::size_t index) {
            if (index == 0) return read_string_map(out.canonical);
            if (index == 1) return read_string_map(out.variations);
            Json ignored;
            return parse_value(ignored);
          },
          count);
      if (!ok) return false;
      if (count != 2) return fail_after(invalid_length(count, kBucketLength));
      return true;
    }
    if (peek() != '{') return refuse_type(kBucketExpected);
    bool has_canonical = false;
    bool has_variations = false;
    bool ok = walk_object([&](const std::string& key) {
      if (key == "canonical") {
        if (has_canonical) return fail_after(duplicate_field("canonical"));
        has_canonical = true;
        return read_string_map(out.canonical);
      }
      if (key == "variations") {
        if (has_variations) return fail_after(duplicate_field("variations"));
        has_variations = true;
        return read_string_map(out.variations);
      }
      Json ignored;
      return parse_value(ignored);
    });
    if (!ok) return false;
    if (!has_canonical) return fail_after(missing_field("canonical"));
    if (!has_variations) return fail_after(missing_field("variations"));
    return true;
  }

  bool read_fields(std::unordered_map<std::string, FieldBucket>& out) {
    skip_ws();
    if (at_end()) return eof_value();
    if (peek() != '{') return refuse_type("a map");
    return walk_object([&](const std::string& key) {
      FieldBucket bucket;
      if (!read_bucket(bucket)) return false;
      out.insert_or_assign(key, std::move(bucket));
      return true;
    });
  }

  bool read_patterns(std::optional<Json>& out) {
    Json v;
    if (!parse_value(v)) return false;
    if (v.is_null()) {
      out.reset();
    } else {
      out = std::move(v);
    }
    return true;
  }

  bool read_cache(FieldCache& out) {
    if (at_end()) return eof_value();
    if (peek() == '[') {
      std::size_t count = 0;
      bool ok = walk_array(
          [&](std::size_t index) {
            if (index == 0) return read_fields(out.fields);
            if (index == 1) return read_patterns(out.field_patterns);
            Json ignored;
            return parse_value(ignored);
          },
          count);
      if (!ok) return false;
      if (count == 0 || count > 2) return fail_after(invalid_length(count, kCacheLength));
      return true;
    }
    if (peek() != '{') return refuse_type(kCacheExpected);
    bool has_fields = false;
    bool has_patterns = false;
    bool ok = walk_object([&](const std::string& key) {
      if (key == "fields") {
        if (has_fields) return fail_after(duplicate_field("fields"));
        has_fields = true;
        return read_fields(out.fields);
      }
      if (key == "field_patterns") {
        if (has_patterns) return fail_after(duplicate_field("field_patterns"));
        has_patterns = true;
        return read_patterns(out.field_patterns);
      }
      Json ignored;
      return parse_value(ignored);
    });
    if (!ok) return false;
    if (!has_fields) return fail_after(missing_field("fields"));
    return true;
  }
};

// ---- value reader ---------------------------------------------------------------

using Refusal = std::unexpected<std::string>;

std::expected<std::unordered_map<std::string, std::string>, std::string> string_map_from(const Json& v) {
  if (!v.is_object()) return Refusal(invalid_type_text(v, "a map"));
  std::unordered_map<std::string, std::string> out;
  out.reserve(v.size());
  for (const auto& [key, value] : v.items()) {
    if (!value.is_string()) return Refusal(invalid_type_text(value, "a string"));
    out.emplace(key, value.get<std::string>());
  }
  return out;
}

std::expected<FieldBucket, std::string> bucket_from(const Json& v) {
  FieldBucket bucket;
  if (v.is_array()) {
    if (v.size() != 2) return Refusal(invalid_length(v.size(), kBucketLength));
    auto canonical = string_map_from(v[0]);
    if (!canonical) return Refusal(canonical.error());
    auto variations = string_map_from(v[1]);
    if (!variations) return Refusal(variations.error());
    bucket.canonical = std::move(*canonical);
    bucket.variations = std::move(*variations);
    return bucket;
  }
  if (!v.is_object()) return Refusal(invalid_type_text(v, kBucketExpected));
  auto c = v.find("canonical");
  auto w = v.find("variations");
  // Members are read in the value's own (key) order, as the text reader reads them.
  if (c != v.end()) {
    auto canonical = string_map_from(*c);
    if (!canonical) return Refusal(canonical.error());
    bucket.canonical = std::move(*canonical);
  }
  if (w != v.end()) {
    auto variations = string_map_from(*w);
    if (!variations) return Refusal(variations.error());
    bucket.variations = std::move(*variations);
  }
  if (c == v.end()) return Refusal(missing_field("canonical"));
  if (w == v.end()) return Refusal(missing_field("variations"));
  return bucket;
}

std::expected<std::unordered_map<std::string, FieldBucket>, std::string> fields_from(const Json& v) {
  if (!v.is_object()) return Refusal(invalid_type_text(v, "a map"));
  std::unordered_map<std::string, FieldBucket> out;
  out.reserve(v.size());
  for (const auto& [key, value] : v.items()) {
    auto bucket = bucket_from(value);
    if (!bucket) return Refusal(bucket.error());
    out.emplace(key, std::move(*bucket));
  }
  return out;
}

// How deep `v` nests, counted up to `limit + 1` at most; iterative, whatever the value.
std::size_t nesting_of(const Json& v, std::size_t limit) {
  std::vector<std::pair<const Json*, std::size_t>> stack{{&v, 1}};
  std::size_t deepest = 0;
  while (!stack.empty()) {
    auto [value, depth] = stack.back();
    stack.pop_back();
    if (!value->is_object() && !value->is_array()) continue;
    deepest = std::max(deepest, depth);
    if (deepest > limit) break;
    for (const Json& child : *value) stack.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// Patterns stand inside the record, one level down.
std::expected<std::optional<Json>, std::string> patterns_from(const Json& v) {
  if (nesting_of(v, kMaxNesting - 1) > kMaxNesting - 1) return Refusal(std::string(kTooDeep));
  if (v.is_null()) return std::optional<Json>{};
  return std::optional<Json>{v};
}

Json to_json(const FieldBucket& bucket) {
  Json out = Json::object();
  Json canonical = Json::object();
  for (const auto& [k, v] : bucket.canonical) canonical[k] = v;
  Json variations = Json::object();
  for (const auto& [k, v] : bucket.variations) variations[k] = v;
  out["canonical"] = std::move(canonical);
  out["variations"] = std::move(variations);
  return out;
}

nlohmann::ordered_json to_ordered(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      for (const auto& [key, value] : v.items()) out[key] = to_ordered(value);
      return out;
    }
    case Json::value_t::array: {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& value : v) out.push_back(to_ordered(value));
      return out;
    }
    case Json::value_t::string: return v.get_ref<const std::string&>();
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>();
    case Json::value_t::number_float: return v.get<double>();
    default: return nullptr;
  }
}

// ---- the file -------------------------------------------------------------------

// Reads and writes of the file never overlap, so a read never meets half a write.
std::mutex& cache_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

constexpr const char* kUnableToResolve = "Unable to resolve cache path";

// The file's full path; its folder exists afterwards.
asio::awaitable<std::expected<std::string, std::string>> cache_file_path() {
  std::string base;
  if (auto config = platform::user_config_dir()) {
    base = *config;
  } else if (auto cwd = platform::current_dir()) {
    base = *cwd;
  } else {
    co_return std::unexpected(kUnableToResolve);
  }
  std::string folder = platform::path_join(base, "VelcorPDF");
  // Jobs are named before the co_await: g++ 12 destroys a capturing lambda
  // temporary in a co_await expression twice.
  auto create = [folder] { return platform::create_directories(folder); };
  auto made = co_await run_blocking(std::move(create));
  if (!made) co_return std::unexpected(made.error());
  co_return platform::path_join(folder, "field_cache.json");
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::expected<FieldCache, std::string> field_cache_from_text(std::string_view text) {
  return TextReader(text).read();
}

std::expected<FieldCache, std::string> field_cache_from_json(const Json& value) {
  FieldCache cache;
  if (value.is_array()) {
    if (value.empty() || value.size() > 2) return Refusal(invalid_length(value.size(), kCacheLength));
    auto fields = fields_from(value[0]);
    if (!fields) return Refusal(fields.error());
    cache.fields = std::move(*fields);
    if (value.size() == 2) {
      auto patterns = patterns_from(value[1]);
      if (!patterns) return Refusal(patterns.error());
      cache.field_patterns = std::move(*patterns);
    }
    return cache;
  }
  if (!value.is_object()) return Refusal(invalid_type_text(value, kCacheExpected));
  auto f = value.find("fields");
  if (f == value.end()) return Refusal(missing_field("fields"));
  auto fields = fields_from(*f);
  if (!fields) return Refusal(fields.error());
  cache.fields = std::move(*fields);
  if (auto p = value.find("field_patterns"); p != value.end()) {
    auto patterns = patterns_from(*p);
    if (!patterns) return Refusal(patterns.error());
    cache.field_patterns = std::move(*patterns);
  }
  return cache;
}

Json to_json(const FieldCache& cache) {
  Json out = Json::object();
  Json fields = Json::object();
  for (const auto& [name, bucket] : cache.fields) fields[name] = to_json(bucket);
  out["fields"] = std::move(fields);
  if (cache.field_patterns) out["field_patterns"] = *cache.field_patterns;
  return out;
}

std::string to_indented_text(const FieldCache& cache) {
  // The file keeps the record's member order, `fields` first; inside, any order will do.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  Json fields = Json::object();
  for (const auto& [name, bucket] : cache.fields) fields[name] = to_json(bucket);
  out["fields"] = to_ordered(fields);
  if (cache.field_patterns) out["field_patterns"] = to_ordered(*cache.field_patterns);
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Task read_field_cache(WindowHandle) {
  auto path = co_await cache_file_path();
  if (!path) co_return std::unexpected(path.error());

  using Read = std::expected<std::optional<std::string>, std::string>;
  auto load = [path = *path]() -> Read {
    std::lock_guard lock(cache_file_mutex());
    if (!platform::exists(path)) return std::nullopt;  // no file yet, or unreadable metadata
    auto bytes = platform::read_whole_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    std::string content(bytes->begin(), bytes->end());
    if (!is_valid_utf8(content)) return std::unexpected("stream did not contain valid UTF-8");
    return content;
  };
  auto text = co_await run_blocking(std::move(load));
  if (!text) co_return std::unexpected(text.error());
  if (!*text) co_return Json{{"fields", Json::object()}};

  auto cache = field_cache_from_text(**text);
  if (!cache) co_return std::unexpected(cache.error());
  co_return to_json(*cache);
}

Task write_field_cache(Json value, WindowHandle) {
  auto path = co_await cache_file_path();
  if (!path) co_return std::unexpected(path.error());

  auto cache = field_cache_from_json(value);
  if (!cache) co_return std::unexpected(cache.error());
  std::string text = to_indented_text(*cache);

  auto store = [path = *path, text = std::move(text)] {
    std::lock_guard lock(cache_file_mutex());
    return platform::replace_file(path, text);
  };
  auto written = co_await run_blocking(std::move(store));
  if (!written) co_return std::unexpected(written.error());
  co_return Json{{"ok", true}};
}

}  // namespace velcor::commands
