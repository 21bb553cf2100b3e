#pragma once
// Answers of bytes held for the page while it fetches them in slices, on the
// app scheme (the window's thread) or on the loopback port (its own thread):
// the store is shared by both and guards itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace velcor {

using HeldClock = std::chrono::steady_clock;

// Slices are fetched under this path: "ID/INDEX"; "ID/keep", "ID/done" and
// "ID/drop" tell of the answer (the app scheme only).
inline constexpr std::string_view kHeldBytesPath = "/__bytes/";

// WebKit passes a scheme answer on in small pieces as fast as it reads them, and
// they pile up in this process while the page takes them in: a larger answer
// goes out in slices the page asks for one at a time. The page answers nothing
// while a slice's pieces come in: with 8 MiB slices it answered up to 2.5 s late
// while ten 7 MB files came in; with 2 MiB ones its late answers came only later,
// from its own work on them.
inline constexpr std::size_t kHeldSlice = 2u << 20;

// An answer the page asked nothing of for this long is dropped: a page that
// still wants one it cannot take yet says so (keep).
inline constexpr HeldClock::duration kHeldExpiry = std::chrono::seconds(120);

// The bytes of one answer. Whatever they carry with them goes with the last
// reference: the store's and those of slices still on their way to the page.
using HeldBytesPtr = std::shared_ptr<const std::vector<std::uint8_t>>;

// One slice, viewed in place in the answer's bytes, which it keeps.
struct HeldSlice {
  HeldBytesPtr bytes;
  std::size_t offset = 0;
  std::size_t length = 0;

  std::span<const std::uint8_t> view() const { return {bytes->data() + offset, length}; }
};

// Which road a slice is asked on. The app scheme's answer is final once handed
// to WebKit; the port's may still fail on the page's side, which then asks the
// scheme for the same slice.
enum class HeldRoad { scheme, port };

// "ID/INDEX", "ID/keep", "ID/done", "ID/drop"; nothing for any other text.
struct HeldRequest {
  enum class Kind { slice, keep, done, drop };
  Kind kind = Kind::slice;
  std::uint64_t id = 0;
  std::size_t index = 0;
};
[[nodiscard]] std::optional<HeldRequest> parse_held_request(std::string_view rest);

class HeldAnswers {
 public:
  // Heard once, when the answer has reached the page; never for one dropped before.
  using Delivered = std::function<void()>;

  explicit HeldAnswers(HeldClock::duration expiry = kHeldExpiry, std::size_t slice = kHeldSlice);
  HeldAnswers(const HeldAnswers&) = delete;
  HeldAnswers& operator=(const HeldAnswers&) = delete;

  // Holds `bytes` (not empty) and gives the id the page fetches them by.
  std::uint64_t hold(HeldBytesPtr bytes, Delivered delivered = {}, HeldClock::time_point now = HeldClock::now());

  // The slice, or nothing when the answer or that slice is not held (an index
  // past the end, or any slice on the port once its last one was taken there).
  // The scheme's last slice ends the answer.
  std::optional<HeldSlice> slice(std::uint64_t id, std::size_t index, HeldRoad road,
                                 HeldClock::time_point now = HeldClock::now());
  // The page still wants it: its expiry starts again. False when it is not held.
  bool keep(std::uint64_t id, HeldClock::time_point now = HeldClock::now());
  // The page has all of it.
  bool done(std::uint64_t id);
  // The page gave up on it.
  bool drop(std::uint64_t id);
  // The page is gone: every answer goes with it.
  void drop_all();
  // Drops the answers asked nothing of for the expiry; gives how many.
  std::size_t expire(HeldClock::time_point now = HeldClock::now());

  std::size_t count() const;
  std::size_t slice_size() const { return slice_; }
  // Bytes of slices handed to the page, on either road.
  void note_sent(std::size_t bytes);
  std::uint64_t sent_bytes() const;

 private:
  struct Answer {
    HeldBytesPtr bytes;
    Delivered delivered;
    HeldClock::time_point deadline;
    bool port_took_last = false;
  };
  using Answers = std::map<std::uint64_t, Answer>;
  // Takes the answer out under the lock; lets it go, and hears its delivery, after.
  bool end(std::uint64_t id, bool delivered);

  const HeldClock::duration expiry_;
  const std::size_t slice_;
  mutable std::mutex mutex_;
  Answers answers_;
  std::uint64_t last_id_ = 0;
  std::uint64_t sent_ = 0;
};

}  // namespace velcor
