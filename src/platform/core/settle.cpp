/*
 * Judges from sparse samples of a file whether it reads as a finished PDF, and runs SettleRule,
 * which turns each look's outcome into waiting, taking the bytes or failing. A look first reads
 * look_ranges (the head and tail), then offset_range when the trailer points at bytes not yet
 * held. looks_whole then checks those bytes for a header, a trailer and a cross-reference.
 */
#include "platform/core/settle.hpp"

#include <algorithm>
#include <array>

namespace velcor::platform {

namespace {

constexpr std::string_view kStayedEmpty = "The file is empty";

using Byte = std::optional<std::uint8_t>;

// PDF white space, and NUL, which a writer may leave after the end.
bool is_space(Byte b) { return b && (*b == 0x20 || *b == 0x0a || *b == 0x0d || *b == 0x09 || *b == 0x0c || *b == 0x00); }
bool is_digit(Byte b) { return b && *b >= '0' && *b <= '9'; }

bool holds_at(const FileSample& s, std::uint64_t at, std::string_view mark) {
  if (at + mark.size() > s.size) return false;
  for (std::size_t k = 0; k < mark.size(); ++k) {
    if (s.at(at + k) != static_cast<std::uint8_t>(mark[k])) return false;
  }
  return true;
}

std::uint64_t digits_from(const FileSample& s, std::uint64_t at) {
  while (is_digit(s.at(at))) ++at;
  return at;
}

// A table ("xref") or the object of a cross-reference stream ("N G obj") at `offset`.
bool cross_reference_at(const FileSample& s, std::uint64_t offset) {
  std::uint64_t at = offset;
  while (at < offset + 4 && is_space(s.at(at)) && s.at(at) != 0x00) ++at;
  if (holds_at(s, at, "xref")) return true;
  const std::uint64_t number = digits_from(s, at);
  // An object header needs digits, space, digits, space, then obj. In 12 0 obj the number ends at
  // 2, the generation spans 3 to 4, and obj starts at 5.
  if (number == at || !is_space(s.at(number))) return false;
  std::uint64_t gen = number;
  while (is_space(s.at(gen))) ++gen;
  const std::uint64_t gen_end = digits_from(s, gen);
  if (gen_end == gen || !is_space(s.at(gen_end))) return false;
  std::uint64_t obj = gen_end;
  while (is_space(s.at(obj))) ++obj;
  return holds_at(s, obj, "obj");
}

}  // namespace

std::optional<std::uint8_t> FileSample::at(std::uint64_t pos) const {
  if (pos >= size) return std::nullopt;
  for (const auto& p : pieces) {
    // The first piece that holds the position answers; a position in a gap between pieces is
    // unknown.
    if (pos >= p.offset && pos - p.offset < p.bytes.size()) return p.bytes[static_cast<std::size_t>(pos - p.offset)];
  }
  return std::nullopt;
}

bool FileSample::holds(std::uint64_t offset, std::size_t length) const {
  // The range is clipped to the file's size, so bytes past the end count as held. Each step jumps
  // to the end of the piece that holds the current position, so adjacent pieces chain.
  const std::uint64_t end = std::min<std::uint64_t>(size, offset + length);
  for (std::uint64_t pos = offset; pos < end;) {
    bool found = false;
    for (const auto& p : pieces) {
      if (pos >= p.offset && pos - p.offset < p.bytes.size()) {
        pos = p.offset + p.bytes.size();
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

FileSample sample_of(std::span<const std::uint8_t> whole) {
  FileSample s;
  s.size = whole.size();
  s.pieces.push_back({0, std::vector<std::uint8_t>(whole.begin(), whole.end())});
  return s;
}

bool sample_matches(const FileSample& sample, std::span<const std::uint8_t> whole) {
  if (sample.size != whole.size()) return false;
  for (const auto& p : sample.pieces) {
    if (p.offset > whole.size() || whole.size() - p.offset < p.bytes.size()) return false;
    if (!std::equal(p.bytes.begin(), p.bytes.end(), whole.begin() + static_cast<std::ptrdiff_t>(p.offset))) {
      return false;
    }
  }
  return true;
}

bool sample_matches_at(const FileSample& sample, std::uint64_t offset, std::span<const std::uint8_t> piece) {
  const std::uint64_t end = offset + piece.size();
  for (const auto& p : sample.pieces) {
    const std::uint64_t from = std::max(offset, p.offset);
    const std::uint64_t to = std::min<std::uint64_t>(end, p.offset + p.bytes.size());
    // Only the parts where the sample's pieces overlap the streamed piece are compared; bytes the
    // sample does not hold pass.
    if (from >= to) continue;
    if (!std::equal(p.bytes.begin() + static_cast<std::ptrdiff_t>(from - p.offset),
                    p.bytes.begin() + static_cast<std::ptrdiff_t>(to - p.offset),
                    piece.begin() + static_cast<std::ptrdiff_t>(from - offset))) {
      return false;
    }
  }
  return true;
}

std::optional<std::uint64_t> trailer_offset(const FileSample& s) {
  std::uint64_t end = s.size;
  while (end > 0 && is_space(s.at(end - 1))) --end;
  if (end < 5) return std::nullopt;
  const std::uint64_t eof = end - 5;
  if (!holds_at(s, eof, "%%EOF")) return std::nullopt;
  std::uint64_t number_end = eof;
  while (number_end > 0 && is_space(s.at(number_end - 1))) --number_end;
  std::uint64_t number_start = number_end;
  while (number_start > 0 && is_digit(s.at(number_start - 1))) --number_start;
  // At most 15 digits are allowed, so the decimal value built below stays under 10^15 and cannot
  // overflow.
  if (number_start == number_end || number_end - number_start > 15) return std::nullopt;
  std::uint64_t keyword_end = number_start;
  while (keyword_end > 0 && is_space(s.at(keyword_end - 1))) --keyword_end;
  // startxref must be separated from the number by white space.
  if (keyword_end == number_start || keyword_end < 9 || !holds_at(s, keyword_end - 9, "startxref")) {
    return std::nullopt;
  }
  std::uint64_t offset = 0;
  for (std::uint64_t at = number_start; at < number_end; ++at) offset = offset * 10 + (*s.at(at) - '0');
  // The cross-reference must begin before the startxref keyword.
  if (offset >= keyword_end - 9) return std::nullopt;
  return offset;
}

bool looks_whole(const FileSample& s) {
  auto offset = trailer_offset(s);
  if (!offset || !cross_reference_at(s, *offset)) return false;
  const std::uint64_t reach = std::min<std::uint64_t>(s.size, kHeaderReach + 5);
  for (std::uint64_t at = 0; at + 5 <= reach; ++at) {
    if (holds_at(s, at, "%PDF-")) return true;
  }
  return false;
}

bool looks_whole(std::span<const std::uint8_t> whole) { return looks_whole(sample_of(whole)); }

std::vector<ByteRange> look_ranges(std::uint64_t size) {
  std::vector<ByteRange> out;
  if (size == 0) return out;
  out.push_back({0, static_cast<std::size_t>(std::min<std::uint64_t>(size, kLookHead))});
  if (size > kLookHead) {
    // The tail is the last 64 KB, or starts right after the head when the file is smaller: size
    // 2000 gives a tail from 1029 for 971 bytes, and size 100000 gives a tail from 34464 for 65536
    // bytes.
    const std::uint64_t from = size > kLookTail ? size - kLookTail : kLookHead;
    out.push_back({from, static_cast<std::size_t>(size - from)});
  }
  return out;
}

std::optional<ByteRange> offset_range(const FileSample& sample) {
  auto offset = trailer_offset(sample);
  if (!offset) return std::nullopt;
  // Up to 64 bytes are read, clipped at the end of the file; trailer_offset already keeps the
  // offset below the size.
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kLookAtOffset, sample.size - *offset));
  if (sample.holds(*offset, length)) return std::nullopt;
  return ByteRange{*offset, length};
}

// ---- the settle rule ---------------------------------------------------------

Millis settle_wait(int attempt) { return Millis(250 + 150 * std::clamp(attempt, 0, kSettleAttempts - 1)); }

// A watch waits 250 ms and advances the backoff; a read looks at once and leaves the backoff at
// its start.
Millis SettleRule::first_wait() { return mode_ == SettleMode::watch ? next_wait() : Millis(0); }

std::optional<SettleDecision> SettleRule::given_up(SettleClock::time_point now) const {
  // Twelve looks without bytes fail with the last look's failure text, or as empty. Five minutes
  // from the start end the wait as still being written, whether bytes were seen or not.
  if (!saw_bytes_ && attempts_ >= kSettleAttempts) {
    return SettleDecision{SettleDecision::Kind::fail, Millis(0),
                          last_failure_.empty() ? std::string(kStayedEmpty) : last_failure_};
  }
  if (now - started_ >= kStillWrittenAfter) {
    return SettleDecision{SettleDecision::Kind::fail, Millis(0), std::string(kStillBeingWritten)};
  }
  return std::nullopt;
}

SettleDecision SettleRule::after_look(const LookOutcome& look) {
  ++attempts_;
  bool started_run = false;
  if (look.failure) {
    // Waiting brings nothing once the file held bytes, or for a read asked for.
    if (look.fatal || saw_bytes_ || mode_ == SettleMode::read) {
      return {SettleDecision::Kind::fail, Millis(0), *look.failure};
    }
    // Before any bytes were seen, a failure counts like an empty look and breaks the run.
    last_failure_ = *look.failure;
    in_run_ = false;
  } else if (look.empty) {
    in_run_ = false;
  } else {
    saw_bytes_ = true;
    if (in_run_ && look.agrees) {
      // Quiet is measured from the answer of the run's first look to the start of this one. An
      // agreeing look that sees a writer keeps the run going and keeps its start.
      if (!look.writer && (look.whole || look.sent - quiet_from_ >= kQuietSpan)) {
        return {SettleDecision::Kind::take, Millis(0), {}};
      }
    } else {
      in_run_ = true;
      started_run = true;
      quiet_from_ = look.answered;
    }
  }
  if (auto stop = given_up(look.answered)) return *stop;
  // Bytes that look whole are only confirmed, at once.
  const bool confirming = started_run && look.whole && !look.writer;
  // settle_wait(0) leaves step_ unchanged, so a confirming look costs 250 ms without lengthening
  // later waits.
  return {SettleDecision::Kind::wait, confirming ? settle_wait(0) : next_wait(), {}};
}

SettleDecision SettleRule::after_change(SettleClock::time_point now) {
  // The taken bytes differed, so the next look starts a new run.
  in_run_ = false;
  if (auto stop = given_up(now)) return *stop;
  return {SettleDecision::Kind::wait, next_wait(), {}};
}

}  // namespace velcor::platform
