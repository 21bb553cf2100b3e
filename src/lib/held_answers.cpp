/*
 * Keeps byte answers keyed by increasing ids behind one mutex, so the scheme and port threads can
 * both ask for slices. hold stores bytes with a deadline; slice cuts them into fixed-size pieces
 * and pushes the deadline back; keep only pushes it back; done, drop, drop_all and expire remove
 * answers. Entries are taken out of the map under the lock, and released, along with any delivered
 * callback they run, only after the lock is let go. Only the scheme's last slice, or done, runs
 * the delivered callback.
 */
#include "lib/held_answers.hpp"

#include <algorithm>
#include <charconv>

namespace velcor {

namespace {

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  // Empty text, a sign, any trailing character or a value past 64 bits all give nothing.
  if (text.empty() || ec != std::errc{} || stop != end) return std::nullopt;
  return value;
}

}  // namespace

// "12/3" asks for slice 3 of answer 12; "12/keep" keeps it; "12/" and "/3" give nothing.
std::optional<HeldRequest> parse_held_request(std::string_view rest) {
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto id = parse_count(rest.substr(0, slash));
  if (!id) return std::nullopt;
  const std::string_view what = rest.substr(slash + 1);
  if (what == "keep") return HeldRequest{HeldRequest::Kind::keep, *id, 0};
  if (what == "done") return HeldRequest{HeldRequest::Kind::done, *id, 0};
  if (what == "drop") return HeldRequest{HeldRequest::Kind::drop, *id, 0};
  const auto index = parse_count(what);
  if (!index) return std::nullopt;
  return HeldRequest{HeldRequest::Kind::slice, *id, static_cast<std::size_t>(*index)};
}

HeldAnswers::HeldAnswers(HeldClock::duration expiry, std::size_t slice)
    : expiry_(expiry), slice_(std::max<std::size_t>(1, slice)) {}

std::uint64_t HeldAnswers::hold(HeldBytesPtr bytes, Delivered delivered, HeldClock::time_point now) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and only grow, so a dropped id is never handed out again.
  const std::uint64_t id = ++last_id_;
  answers_.emplace(id, Answer{std::move(bytes), std::move(delivered), now + expiry_, false});
  return id;
}

bool HeldAnswers::end(std::uint64_t id, bool delivered) {
  Answers::node_type node;
  {
    std::lock_guard lock(mutex_);
    node = answers_.extract(id);
  }
  if (!node) return false;
  if (delivered && node.mapped().delivered) node.mapped().delivered();
  return true;
}

std::optional<HeldSlice> HeldAnswers::slice(std::uint64_t id, std::size_t index, HeldRoad road,
                                            HeldClock::time_point now) {
  std::optional<HeldSlice> slice;
  Answers::node_type ended;
  {
    std::lock_guard lock(mutex_);
    auto it = answers_.find(id);
    if (it == answers_.end()) return std::nullopt;
    Answer& answer = it->second;
    const std::size_t size = answer.bytes->size();
    // Rounds up: 5 MiB in 2 MiB slices gives 3 slices, at offsets 0, 2 and 4 MiB, the last 1 MiB
    // long.
    const std::size_t slices = (size + slice_ - 1) / slice_;
    if (index >= slices || (road == HeldRoad::port && answer.port_took_last)) return std::nullopt;
    const std::size_t offset = index * slice_;
    slice = HeldSlice{answer.bytes, offset, std::min(slice_, size - offset)};
    // Each slice handed out restarts the expiry, so a page fetching steadily never loses its
    // answer.
    answer.deadline = now + expiry_;
    if (index + 1 == slices) {
      // The scheme's answer reaches the page; the port's may fail there, and
      // the page then asks the scheme for it, so it stays until the page says.
      if (road == HeldRoad::scheme) {
        ended = answers_.extract(id);
      } else {
        answer.port_took_last = true;
      }
    }
  }
  if (ended && ended.mapped().delivered) ended.mapped().delivered();
  return slice;
}

bool HeldAnswers::keep(std::uint64_t id, HeldClock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = answers_.find(id);
  if (it == answers_.end()) return false;
  it->second.deadline = now + expiry_;
  return true;
}

bool HeldAnswers::done(std::uint64_t id) { return end(id, true); }

bool HeldAnswers::drop(std::uint64_t id) { return end(id, false); }

void HeldAnswers::drop_all() {
  Answers gone;
  std::lock_guard lock(mutex_);
  gone.swap(answers_);
}

std::size_t HeldAnswers::expire(HeldClock::time_point now) {
  std::vector<Answers::node_type> gone;
  {
    std::lock_guard lock(mutex_);
    for (auto it = answers_.begin(); it != answers_.end();) {
      auto next = std::next(it);
      // The next iterator is taken first because extract invalidates this one; an answer expiring
      // exactly at now goes, without its delivered callback.
      if (it->second.deadline <= now) gone.push_back(answers_.extract(it));
      it = next;
    }
  }
  return gone.size();
}

std::size_t HeldAnswers::count() const {
  std::lock_guard lock(mutex_);
  return answers_.size();
}

void HeldAnswers::note_sent(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  sent_ += bytes;
}

std::uint64_t HeldAnswers::sent_bytes() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

}  // namespace velcor
