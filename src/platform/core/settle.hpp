#pragma once
// When a file's writer is done: judged from light looks at the file (its
// identity, head, tail and the bytes its trailer points at), so that its
// bytes are read whole once, when they are final. Pure: no I/O, no clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velcor::platform {

// The failure text of a file that kept changing (or stayed open for writing)
// for as long as it is waited for; the front-end matches it.
inline constexpr std::string_view kStillBeingWritten = "The file is still being written";
// The failure text of a rename of bytes that were never judged final and do not look whole now.
inline constexpr std::string_view kMayStillBeWritten = "The file may still be being written";

// How far into the file its header may stand (some writers put a little before it).
inline constexpr std::size_t kHeaderReach = 1024;
// The bytes a look reads from the start, from the end, and at the trailer's offset.
inline constexpr std::size_t kLookHead = kHeaderReach + 5;
inline constexpr std::size_t kLookTail = 64 * 1024;
inline constexpr std::size_t kLookAtOffset = 64;

// Some of a file's bytes, by where they stand in it; a byte not held is unknown
// and matches nothing, as a byte past the end would.
struct FileSample {
  struct Piece {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Piece&, const Piece&) = default;
  };
  std::uint64_t size = 0;
  std::vector<Piece> pieces;

  [[nodiscard]] std::optional<std::uint8_t> at(std::uint64_t pos) const;
  [[nodiscard]] bool holds(std::uint64_t offset, std::size_t length) const;
  friend bool operator==(const FileSample&, const FileSample&) = default;
};

// The whole content as a sample.
[[nodiscard]] FileSample sample_of(std::span<const std::uint8_t> whole);

// What `whole` holds at the places `sample` holds, for comparing a whole read with a look.
[[nodiscard]] bool sample_matches(const FileSample& sample, std::span<const std::uint8_t> whole);
// The same for the piece of a file at `offset`, of a read that streams it.
[[nodiscard]] bool sample_matches_at(const FileSample& sample, std::uint64_t offset,
                                     std::span<const std::uint8_t> piece);

// Where the cross-reference that the trailer names should begin, when the
// tail reads as a finished trailer ("startxref", the offset, "%%EOF", then
// white space or NULs only); the look then reads the bytes there.
[[nodiscard]] std::optional<std::uint64_t> trailer_offset(const FileSample& sample);

// Whether the bytes look like a whole PDF: a header within the first 1 KB, the
// last "%%EOF" followed by nothing but white space (NULs included), before it
// "startxref" with an offset inside the file at which a cross-reference begins
// ("xref", or "N G obj" of a cross-reference stream; a few spaces or line ends
// before it, but no NULs: a hole of a file written tail first holds those).
[[nodiscard]] bool looks_whole(const FileSample& sample);
[[nodiscard]] bool looks_whole(std::span<const std::uint8_t> whole);

// What a look reads of a file of `size` bytes: its head and its tail, then,
// once those are held, the bytes at the trailer's offset unless held already.
struct ByteRange {
  std::uint64_t offset = 0;
  std::size_t length = 0;
};
[[nodiscard]] std::vector<ByteRange> look_ranges(std::uint64_t size);
[[nodiscard]] std::optional<ByteRange> offset_range(const FileSample& sample);

// ---- the settle rule ---------------------------------------------------------

using SettleClock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

enum class SettleMode {
  // The watch's take of an announced file: waits before its first look, and a
  // look that fails counts like an empty file until the file held bytes.
  watch,
  // A read asked for by the user: a look that fails fails the read.
  read,
};

inline constexpr int kSettleAttempts = 12;
inline constexpr Millis kQuietSpan{10'500};
inline constexpr Millis kStillWrittenAfter{300'000};

// The wait before look `attempt` (from 0): 250, 400, ... 1900 ms, then 1900 ms.
[[nodiscard]] Millis settle_wait(int attempt);

// What one look saw, as the rule needs it.
struct LookOutcome {
  // The look failed, with its text; `fatal` when waiting cannot help (too large).
  std::optional<std::string> failure;
  bool fatal = false;
  bool empty = false;    // no bytes yet
  bool agrees = false;   // the same as the look before it, identity and bytes
  bool whole = false;    // looks_whole
  bool writer = false;   // a writer holds the file open (false when that cannot be told)
  SettleClock::time_point sent;      // when the look began
  SettleClock::time_point answered;  // when it ended
};

struct SettleDecision {
  enum class Kind { wait, take, fail };
  Kind kind = Kind::wait;
  Millis wait{0};       // before the next look
  std::string failure;  // for fail
};

// The rule's state between looks: start it, then feed it each look's outcome.
class SettleRule {
 public:
  SettleRule(SettleMode mode, SettleClock::time_point started) : mode_(mode), started_(started) {}

  // The wait before the first look.
  [[nodiscard]] Millis first_wait();
  [[nodiscard]] SettleDecision after_look(const LookOutcome& look);
  // The whole read after a take found the file changed: go on as after a change.
  [[nodiscard]] SettleDecision after_change(SettleClock::time_point now);

 private:
  [[nodiscard]] Millis next_wait() { return settle_wait(step_++); }
  [[nodiscard]] std::optional<SettleDecision> given_up(SettleClock::time_point now) const;

  SettleMode mode_;
  SettleClock::time_point started_;
  int step_ = 0;
  int attempts_ = 0;
  bool saw_bytes_ = false;
  bool in_run_ = false;  // the last look had bytes: the next one is compared with it
  SettleClock::time_point quiet_from_{};
  std::string last_failure_;
};

}  // namespace velcor::platform
