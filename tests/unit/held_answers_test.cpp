// Held answers: their slices on either road, how each ends (all taken, done,
// given up, its page gone, its own expiry), and the requests that name them.

#include "lib/held_answers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace velcor {
namespace {

using std::chrono::seconds;

// Bytes numbered 1, 2, 3, and so on, so a slice's content shows which part of the answer it came
// from.
HeldBytesPtr counted(std::size_t size) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(size);
  std::iota(bytes->begin(), bytes->end(), std::uint8_t{1});
  return bytes;
}

// A missing slice gives an empty vector, so comparisons need no separate check.
std::vector<std::uint8_t> bytes_of(const std::optional<HeldSlice>& slice) {
  if (!slice) return {};
  auto view = slice->view();
  return {view.begin(), view.end()};
}

// A request is an id, a slash, then a slice index or one of keep, done or drop. Blanks, signs,
// extra parts, other letter cases and ids past 64 bits are refused.
TEST(HeldRequestTest, NamesAnAnswerAndWhatIsAskedOfIt) {
  using Kind = HeldRequest::Kind;
  struct Case {
    std::string_view text;
    std::optional<HeldRequest> want;
  };
  const Case cases[] = {
      {"7/0", HeldRequest{Kind::slice, 7, 0}},
      {"7/12", HeldRequest{Kind::slice, 7, 12}},
      {"7/keep", HeldRequest{Kind::keep, 7, 0}},
      {"7/done", HeldRequest{Kind::done, 7, 0}},
      {"7/drop", HeldRequest{Kind::drop, 7, 0}},
      {"", std::nullopt},
      {"7", std::nullopt},
      {"7/", std::nullopt},
      {"/0", std::nullopt},
      {"x/0", std::nullopt},
      {"7/x", std::nullopt},
      {"7/-1", std::nullopt},
      {"7/0/", std::nullopt},
      {"7/0/1", std::nullopt},
      {" 7/0", std::nullopt},
      {"7/Keep", std::nullopt},
      {"18446744073709551616/0", std::nullopt},  // past 64 bits
      {"7/../0", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = parse_held_request(c.text);
    // A refused text must give no request; an accepted one must match kind, id and index.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->kind, c.want->kind) << c.text;
    EXPECT_EQ(got->id, c.want->id) << c.text;
    EXPECT_EQ(got->index, c.want->index) << c.text;
  }
}

// With slices of 4 bytes, 10 bytes give slices 0 to 2 as {1..4}, {5..8} and {9,10}.
TEST(HeldAnswersTest, SlicesComeInPlaceAndTheSchemesLastOneEndsTheAnswerAsDelivered) {
  HeldAnswers held(seconds(120), 4);
  auto bytes = counted(10);
  int delivered = 0;
  const auto id = held.hold(bytes, [&] { ++delivered; });

  // Index 3 would start at byte 12, past the 10 held.
  EXPECT_FALSE(held.slice(id, 3, HeldRoad::scheme)) << "past the end";
  EXPECT_FALSE(held.slice(id + 1, 0, HeldRoad::scheme)) << "no such answer";
  const auto first = held.slice(id, 0, HeldRoad::scheme);
  ASSERT_TRUE(first);
  // The slice points into the held bytes themselves.
  EXPECT_EQ(first->view().data(), bytes->data()) << "no copy";
  EXPECT_EQ(bytes_of(first), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  // Slices may be asked again, and out of order, until the last one is taken.
  EXPECT_EQ(bytes_of(held.slice(id, 1, HeldRoad::port)), (std::vector<std::uint8_t>{5, 6, 7, 8}));
  EXPECT_EQ(bytes_of(held.slice(id, 0, HeldRoad::scheme)), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(delivered, 0);

  // Taking the last slice on the scheme road runs the delivery callback once and removes the
  // answer.
  const auto last = held.slice(id, 2, HeldRoad::scheme);
  EXPECT_EQ(bytes_of(last), (std::vector<std::uint8_t>{9, 10}));
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(held.count(), 0u);
  // Once delivered, the answer no longer exists: slice, keep and done all fail, and the callback
  // does not run again.
  EXPECT_FALSE(held.slice(id, 0, HeldRoad::scheme));
  EXPECT_FALSE(held.keep(id));
  EXPECT_FALSE(held.done(id));
  EXPECT_EQ(delivered, 1);
}

// The port's last slice may still fail on the page's side, which then asks the
// scheme for it: the answer stays until the page says it has it.
TEST(HeldAnswersTest, ThePortsLastSliceLeavesTheAnswerToTheSchemeUntilThePageSaysDone) {
  // Six bytes give two slices of 4 and 2 bytes.
  HeldAnswers held(seconds(120), 4);
  int delivered = 0;
  const auto id = held.hold(counted(6), [&] { ++delivered; });
  ASSERT_TRUE(held.slice(id, 0, HeldRoad::port));
  ASSERT_TRUE(held.slice(id, 1, HeldRoad::port));
  EXPECT_EQ(delivered, 0);
  // After the port's last slice, the port road refuses the answer, but the scheme road still
  // serves it.
  EXPECT_FALSE(held.slice(id, 0, HeldRoad::port)) << "the port has given all of it";
  EXPECT_FALSE(held.slice(id, 1, HeldRoad::port));
  EXPECT_EQ(bytes_of(held.slice(id, 0, HeldRoad::scheme)), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(held.keep(id));
  EXPECT_TRUE(held.done(id));
  EXPECT_EQ(delivered, 1);
  // done delivers once; a second done finds nothing.
  EXPECT_FALSE(held.done(id));
  EXPECT_FALSE(held.slice(id, 1, HeldRoad::scheme));
  EXPECT_EQ(delivered, 1);
}

// drop and drop_all remove answers without running their delivery callbacks.
TEST(HeldAnswersTest, AnAnswerGivenUpOrWhosePageIsGoneGoesAtOnceUndelivered) {
  HeldAnswers held(seconds(120), 4);
  int delivered = 0;
  auto bytes = counted(9);
  std::weak_ptr<const std::vector<std::uint8_t>> watched = bytes;
  const auto given_up = held.hold(std::move(bytes), [&] { ++delivered; });
  // A slice handed out before the drop is what keeps the bytes alive afterwards.
  const auto in_flight = held.slice(given_up, 1, HeldRoad::port);
  EXPECT_TRUE(held.drop(given_up));
  EXPECT_FALSE(held.drop(given_up));
  EXPECT_FALSE(held.slice(given_up, 0, HeldRoad::scheme));
  EXPECT_FALSE(watched.expired()) << "a slice on its way keeps its bytes";
  EXPECT_EQ(bytes_of(in_flight), (std::vector<std::uint8_t>{5, 6, 7, 8}));

  const auto a = held.hold(counted(5), [&] { ++delivered; });
  const auto b = held.hold(counted(5), [&] { ++delivered; });
  ASSERT_TRUE(held.slice(a, 0, HeldRoad::scheme));
  // drop_all ends every answer, whether partly sliced or never touched.
  held.drop_all();
  EXPECT_EQ(held.count(), 0u);
  EXPECT_FALSE(held.slice(a, 1, HeldRoad::scheme));
  EXPECT_FALSE(held.keep(b));
  EXPECT_EQ(delivered, 0);
}

// Each answer's expiry is its own: only its slices and its keeps start it again.
TEST(HeldAnswersTest, AnAnswersExpiryIsRestartedOnlyByItsOwnSlicesOrKeeps) {
  // Explicit time points stand in for the clock, and the delivery callbacks are left empty.
  HeldAnswers held(seconds(120), 4);
  const auto t0 = HeldClock::time_point{} + seconds(1000);
  const auto sliced = held.hold(counted(12), {}, t0);
  const auto kept = held.hold(counted(12), {}, t0);
  const auto idle = held.hold(counted(12), {}, t0);

  // A minute of the others' slices and keeps.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(held.slice(sliced, 0, HeldRoad::scheme, t0 + seconds(10 * i + 10)));
  ASSERT_TRUE(held.keep(kept, t0 + seconds(100)));

  // An answer expires when 120 s have passed since its last use, counting the exact second: at t0
  // + 120 the idle one goes.
  EXPECT_EQ(held.expire(t0 + seconds(119)), 0u);
  EXPECT_EQ(held.expire(t0 + seconds(120)), 1u);
  EXPECT_FALSE(held.keep(idle, t0 + seconds(120))) << "the idle one went, whatever the others did";
  EXPECT_EQ(held.count(), 2u);

  EXPECT_EQ(held.expire(t0 + seconds(179)), 0u);
  // The last slice was at t0 + 60, from i = 5 giving 10 * 5 + 10.
  EXPECT_EQ(held.expire(t0 + seconds(180)), 1u);  // 60 s + 120 s after its last slice
  EXPECT_FALSE(held.slice(sliced, 1, HeldRoad::scheme, t0 + seconds(180)));
  // The keep at t0 + 100 had moved its expiry to t0 + 220; this keep moves it to t0 + 300.
  EXPECT_TRUE(held.keep(kept, t0 + seconds(180)));
  EXPECT_EQ(held.expire(t0 + seconds(299)), 0u);
  EXPECT_EQ(held.expire(t0 + seconds(300)), 1u);
  EXPECT_EQ(held.count(), 0u);
}

}  // namespace
}  // namespace velcor
