#include "commands/field_cache.hpp"

#include "commands/commands.hpp"
#include "lib/runtime.hpp"
#include "lib/text.hpp"
#include "platform/core/files.hpp"
#include "platform/core/folders.hpp"
#include "platform/core/paths.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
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
// nlohmann's SAX parser streams the text once; the handler below reads the record
// from its events, so that members given twice can be refused (a generic value
// would keep only the last) and every message can carry its place. An iterator
// that counts the bytes the parser took gives that place.

class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, std::size_t* taken) : p_(p), taken_(taken) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  std::size_t* taken_;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class CacheSax {
 public:
  explicit CacheSax(std::string_view text) : s_(text) { frames_.reserve(kMaxNesting + 2); }

  std::expected<FieldCache, std::string> read() {
    if (s_.starts_with("\xEF\xBB\xBF")) return std::unexpected(at("expected value", 1));  // no byte-order mark
    // The parser takes a NUL byte for the end of the input: read up to it, then refuse it.
    nul_ = s_.find('\0');
    parsed_size_ = nul_ == std::string_view::npos ? s_.size() : nul_;
    CountingIterator first(s_.data(), &taken_), last(s_.data() + parsed_size_, &taken_);
    const bool ok = Json::sax_parse(first, last, this);
    if (!error_.empty()) return std::unexpected(error_);
    if (!ok) return std::unexpected(at("EOF while parsing a value", parsed_size_));
    if (nul_ != std::string_view::npos) return std::unexpected(at("trailing characters", nul_ + 1));
    return std::move(cache_);
  }

  // ---- SAX events ----
  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(std::int64_t v) { return number(Json(v)); }
  bool number_unsigned(std::uint64_t v) { return number(Json(v)); }
  bool number_float(double v, const std::string&) {
    if (!std::isfinite(v)) return fail_after_number("number out of range");
    return number(Json(v));
  }
  bool string(std::string& v) { return scalar(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return true; }  // JSON text has none

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool key(std::string& k) {
    last_end_ = taken_;
    after_open_ = false;
    Frame& f = frames_.back();
    f.key = std::move(k);
    // A member given twice is refused where its second value begins.
    bool twice = false;
    if (f.role == Role::cache) {
      twice = (f.key == "fields" && f.has_first) || (f.key == "field_patterns" && f.has_second);
    } else if (f.role == Role::bucket) {
      twice = (f.key == "canonical" && f.has_first) || (f.key == "variations" && f.has_second);
    }
    if (twice) {
      std::size_t i = taken_;
      while (i < s_.size() && is_blank(s_[i])) ++i;
      if (i < s_.size() && s_[i] == ':') {
        ++i;
        while (i < s_.size() && is_blank(s_[i])) ++i;
        return fail_at(duplicate_field(f.key), i);
      }
    }
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const Json::exception& ex) {
    if (!error_.empty()) return false;
    const std::string_view what = ex.what();
    auto has = [&what](std::string_view part) { return what.find(part) != std::string_view::npos; };
    if (root_done_) return fail_at("trailing characters", token_start(false));
    // Where the parser stopped: `position` counts the bytes read, the faulty one
    // included; at the end of the parsed part it is one past it.
    const bool at_end = position > parsed_size_;
    const bool at_nul = at_end && nul_ != std::string_view::npos;
    const std::size_t fault = at_nul ? nul_ + 1 : at_end ? parsed_size_ : position;
    const bool in_array = !frames_.empty() && frames_.back().array;

    // Where a ':' or a ',' (or the end of the object or list) belongs, any token is wrong at its first byte.
    const bool separator = has("while parsing object separator");
    const bool member_end = !separator && !has("while parsing object key") && has("while parsing object");
    const bool element_end = has("while parsing array");
    if (separator || member_end || element_end) {
      const std::size_t at = token_start(false);
      if (at > parsed_size_ && !at_nul) return fail_at(in_array ? "EOF while parsing a list" : "EOF while parsing an object", parsed_size_);
      return fail_at(separator ? "expected `:`" : element_end ? "expected `,` or `]`" : "expected `,` or `}`", at);
    }

    const std::size_t at = token_start(true);
    const char first = at <= parsed_size_ ? s_[at - 1] : '\0';
    if (at > parsed_size_ && !at_nul) {
      const bool key = has("while parsing object key");
      return fail_at(in_array ? "EOF while parsing a list" : key ? "EOF while parsing an object" : "EOF while parsing a value",
                     parsed_size_);
    }
    if (first == '"') {
      if (at_nul || has("control character")) {
        return fail_at("control character (\\u0000-\\u001F) found while parsing a string", fault);
      }
      if (at_end) return fail_at("EOF while parsing a string", parsed_size_);
      if (has("must follow U+D800")) return fail_at("lone leading surrogate in hex escape", fault);
      if (has("must be followed by U+DC00")) return unpaired_high_surrogate(fault);
      if (has("ill-formed UTF-8")) return fail_at("invalid unicode code point", fault);
      return fail_at("invalid escape", fault);
    }
    if (has("while parsing object key")) return fail_at(first == '}' ? "trailing comma" : "key must be a string", at);
    if (first == 't' || first == 'f' || first == 'n') {
      return at_end && !at_nul ? fail_at("EOF while parsing a value", parsed_size_) : fail_at("expected ident", fault);
    }
    if (first == '-' || (first >= '0' && first <= '9')) {
      return at_end && !at_nul ? fail_at("EOF while parsing a value", parsed_size_) : fail_at("invalid number", fault);
    }
    if (first == ']' && in_array && frames_.back().count > 0) return fail_at("trailing comma", at);
    return fail_at("expected value", at);
  }

 private:
  // What a value stands for, given where it stands.
  enum class Role { cache, fields, bucket, string_map, text, patterns, skip };

  struct Frame {
    Role role;
    bool array;
    std::size_t count = 0;      // elements seen (arrays)
    std::string key;            // the member being read (objects)
    bool has_first = false;     // `fields` / `canonical` seen
    bool has_second = false;    // `field_patterns` / `variations` seen
    std::string wrong;          // non-empty: a container where this other kind belongs
    FieldBucket bucket;         // role bucket
    std::string field_name;     // role bucket: its key in `fields`
    int slot = 0;               // role string_map: 0 canonical, 1 variations
    Json* built = nullptr;      // role patterns: the container being built
  };

  std::string_view s_;
  std::size_t taken_ = 0;
  std::vector<Frame> frames_;
  FieldCache cache_;
  Json patterns_;             // the patterns value while it is read
  bool root_done_ = false;
  std::size_t last_end_ = 0;  // the byte after the last token the handler saw
  bool after_open_ = false;   // that token opened an object or a list
  std::size_t nul_ = std::string_view::npos;  // the first NUL byte
  std::size_t parsed_size_ = 0;               // the bytes before it
  std::string error_;

  // "MESSAGE at line L column C"; `pos` counts the bytes up to and including the fault.
  std::string at(std::string_view message, std::size_t pos) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < pos && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    std::size_t column = pos >= line_start ? pos - line_start : 0;
    return std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
  bool fail_at(std::string_view message, std::size_t pos) {
    if (error_.empty()) error_ = at(message, pos);
    return false;
  }
  // After a value: the parser has taken its last byte (a number also the byte after it).
  bool fail_after(std::string_view message) { return fail_at(message, taken_); }
  std::size_t number_end() const {
    if (taken_ == 0 || taken_ > s_.size()) return taken_;
    const char c = s_[taken_ - 1];
    const bool part = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    return part ? taken_ : taken_ - 1;
  }
  bool fail_after_number(std::string_view message) { return fail_at(message, number_end()); }

  // Where the next token begins (1-based), after the last thing read and blanks,
  // and a ',' or ':' between them when `skip_separator`.
  std::size_t token_start(bool skip_separator) const {
    std::size_t i = last_end_;
    while (i < s_.size() && is_blank(s_[i])) ++i;
    if (skip_separator && !after_open_ && !frames_.empty() && i < s_.size() && (s_[i] == ',' || s_[i] == ':')) {
      ++i;
      while (i < s_.size() && is_blank(s_[i])) ++i;
    }
    return i + 1;
  }

  // A high surrogate escape without its low half: refused right after it, or
  // after the escape that follows it when that one is not a low half.
  bool unpaired_high_surrogate(std::size_t fault) {
    for (std::size_t p = std::min(fault, s_.size()); p-- > 0;) {
      if (s_.compare(p, 2, "\\u") != 0 || p + 6 > s_.size()) continue;
      unsigned value = 0;
      auto [end, ec] = std::from_chars(s_.data() + p + 2, s_.data() + p + 6, value, 16);
      if (ec != std::errc() || end != s_.data() + p + 6 || value < 0xD800 || value > 0xDBFF) continue;
      if (s_.compare(p + 6, 2, "\\u") == 0) return fail_at("lone leading surrogate in hex escape", fault);
      return fail_at("unexpected end of hex escape", p + 6);
    }
    return fail_at("unexpected end of hex escape", fault);
  }

  bool after_colon() const {
    std::size_t i = taken_;
    while (i > 0 && is_blank(s_[i - 1])) --i;
    return i > 0 && s_[i - 1] == ':';
  }

  // The role of the value that begins now, from its parent.
  Role next_role() const {
    if (frames_.empty()) return Role::cache;
    const Frame& p = frames_.back();
    if (!p.wrong.empty()) return Role::skip;
    switch (p.role) {
      case Role::cache:
        if (p.array) return p.count == 0 ? Role::fields : p.count == 1 ? Role::patterns : Role::skip;
        return p.key == "fields" ? Role::fields : p.key == "field_patterns" ? Role::patterns : Role::skip;
      case Role::fields: return Role::bucket;
      case Role::bucket:
        if (p.array) return p.count < 2 ? Role::string_map : Role::skip;
        return p.key == "canonical" || p.key == "variations" ? Role::string_map : Role::skip;
      case Role::string_map: return Role::text;
      case Role::patterns: return Role::patterns;
      default: return Role::skip;
    }
  }

  static std::string_view expected_of(Role role) {
    switch (role) {
      case Role::cache: return kCacheExpected;
      case Role::bucket: return kBucketExpected;
      case Role::fields:
      case Role::string_map: return "a map";
      case Role::text: return "a string";
      default: return "";
    }
  }

  // Puts a finished patterns value (scalar or container) where it belongs.
  Json* place_pattern(Json value) {
    Frame* parent = frames_.empty() ? nullptr : &frames_.back();
    if (parent && parent->role == Role::patterns) {
      Json& into = *parent->built;
      if (into.is_array()) {
        into.push_back(std::move(value));
        return &into.back();
      }
      Json& member = into[parent->key];  // a repeated key keeps its last value
      member = std::move(value);
      return &member;
    }
    patterns_ = std::move(value);
    return &patterns_;
  }

  bool number(Json v) {
    Role role = next_role();
    mark_member(role);
    if (role == Role::cache || role == Role::fields || role == Role::bucket || role == Role::string_map ||
        role == Role::text) {
      return fail_after_number(invalid_type_text(v, expected_of(role)));
    }
    return scalar_in(role, std::move(v), number_end());
  }

  bool scalar(Json v) {
    Role role = next_role();
    mark_member(role);
    if (role == Role::text) {
      if (!v.is_string()) return fail_after(invalid_type_text(v, "a string"));
      Frame& map = frames_.back();
      Frame& owner = frames_[frames_.size() - 2];
      auto& target = map.slot == 0 ? owner.bucket.canonical : owner.bucket.variations;
      target.insert_or_assign(map.key, std::move(v.get_ref<std::string&>()));
      return value_done(taken_);
    }
    if (role == Role::cache || role == Role::fields || role == Role::bucket || role == Role::string_map) {
      return fail_after(invalid_type_text(v, expected_of(role)));
    }
    return scalar_in(role, std::move(v), taken_);
  }

  bool scalar_in(Role role, Json v, std::size_t end) {
    if (role == Role::patterns) {
      const bool top = frames_.empty() || frames_.back().role != Role::patterns;
      place_pattern(std::move(v));
      if (top) finish_patterns();
    }
    return value_done(end);
  }

  void finish_patterns() {
    if (patterns_.is_null()) {
      cache_.field_patterns.reset();
    } else {
      cache_.field_patterns = std::move(patterns_);
    }
    patterns_ = Json();
  }

  bool open(bool array) {
    if (frames_.size() + 1 > kMaxNesting) return fail_at(kTooDeep, taken_);
    const Role role = next_role();
    Frame f{role, array};
    if (role == Role::text || ((role == Role::fields || role == Role::string_map) && array)) {
      f.wrong = expected_of(role);
      f.role = Role::skip;
    } else if (role == Role::bucket) {
      f.field_name = frames_.back().key;
    } else if (role == Role::string_map) {
      const Frame& owner = frames_.back();
      f.slot = owner.array ? static_cast<int>(owner.count) : (owner.key == "canonical" ? 0 : 1);
    } else if (role == Role::patterns) {
      f.built = place_pattern(array ? Json::array() : Json::object());
    }
    mark_member(role);
    frames_.push_back(std::move(f));
    last_end_ = taken_;
    after_open_ = true;
    return true;
  }

  // A record member counts as given once its value begins.
  void mark_member(Role role) {
    if (frames_.empty()) return;
    Frame& p = frames_.back();
    if (p.array) return;
    if (p.role == Role::cache) {
      if (role == Role::fields) p.has_first = true;
      if (role == Role::patterns) p.has_second = true;
    } else if (p.role == Role::bucket && role == Role::string_map) {
      (p.key == "canonical" ? p.has_first : p.has_second) = true;
    }
  }

  bool close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (!f.wrong.empty()) return fail_after(invalid_type_text(f.array ? Json::array() : Json::object(), f.wrong));
    switch (f.role) {
      case Role::cache:
        if (f.array && (f.count == 0 || f.count > 2)) return fail_after(invalid_length(f.count, kCacheLength));
        if (!f.array && !f.has_first) return fail_after(missing_field("fields"));
        break;
      case Role::bucket:
        if (f.array && f.count != 2) return fail_after(invalid_length(f.count, kBucketLength));
        if (!f.array && !f.has_first) return fail_after(missing_field("canonical"));
        if (!f.array && !f.has_second) return fail_after(missing_field("variations"));
        cache_.fields.insert_or_assign(f.field_name, std::move(f.bucket));
        break;
      case Role::patterns:
        if (frames_.empty() || frames_.back().role != Role::patterns) finish_patterns();
        break;
      default: break;
    }
    return value_done(taken_);
  }

  // A value ended at byte `end` inside the top frame (or as the whole text).
  bool value_done(std::size_t end) {
    last_end_ = end;
    after_open_ = false;
    if (frames_.empty()) {
      root_done_ = true;
      return true;
    }
    if (frames_.back().array) ++frames_.back().count;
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

}  // namespace

std::expected<FieldCache, std::string> field_cache_from_text(std::string_view text) {
  return CacheSax(text).read();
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
