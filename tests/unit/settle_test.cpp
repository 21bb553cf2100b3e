/*
 * Checks two pieces of the settle logic: `looks_whole`, which judges from the trailer whether PDF
 * bytes are finished, and `SettleRule`, which decides after each look whether to wait, take the
 * bytes or fail. `revision` and `fixtures` build small PDFs whose `startxref` names the offset of
 * their own table, and the cases then cut, pad or re-point them. `looked_at` builds a `FileSample`
 * the way a remote look does: the head and tail from `look_ranges` first, then the piece
 * `offset_range` finds from those. `simulate` drives a `SettleRule` on a fake millisecond clock
 * and feeds each decision's wait back in as the time of the next look. The expected look times
 * therefore trace the rule's wait schedule exactly.
 */
#include "platform/core/settle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace velcor::platform {
namespace {

// The span only views the string's characters as bytes, so the string must outlive it.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A revision with a cross-reference table at the offset its trailer names.
std::string revision(const std::string& before, const std::string& objects,
                     const std::string& trailer = "<< /Size 3 >>") {
  // `head.size()` is where "xref" will begin, so the `startxref` written below points at this
  // revision's own table.
  const std::string head = before + objects;
  return head + "xref\n0 1\n0000000000 65535 f \ntrailer\n" + trailer + "\nstartxref\n" + std::to_string(head.size()) +
         "\n%%EOF";
}
// Two objects, a catalog and an empty page tree, enough to give the table something to follow.
const std::string kObjects =
    "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n";

struct Fixtures {
  std::string whole, updated, xref_stream;
};

// `padding` bytes of comment after the header put the trailer far from the head.
Fixtures fixtures(std::size_t padding) {
  // A nonzero `padding` adds one comment line of that many 'x', pushing the table and the trailer
  // far from the start of the file.
  const std::string header = "%PDF-1.7\n" + (padding ? "%" + std::string(padding, 'x') + "\n" : std::string());
  Fixtures f;
  f.whole = revision(header, kObjects);
  // An incremental update appended after `whole` and one newline, with its own table at its own
  // offset; `whole` stays as its first revision.
  f.updated = revision(f.whole + "\n", "3 0 obj\n(PO-31907)\nendobj\n", "<< /Size 4 /Prev 9 >>");
  const std::string head = header + kObjects;
  // Here the table is an object of type /XRef instead of an "xref" keyword; `startxref` names
  // `head.size()`, where object 7 starts, and the four raw bytes are the stream body that /Length
  // 4 announces.
  f.xref_stream = head + "7 0 obj\n<< /Type /XRef /Size 8 /W [1 2 1] /Length 4 >>\nstream\n" +
                  std::string("\x01\x00\x0a\x00", 4) + "\nendstream\nendobj\nstartxref\n" +
                  std::to_string(head.size()) + "\n%%EOF\n";
  return f;
}

std::string replace_startxref(const std::string& s, const std::string& number) {
  // Rewrites each "startxref" followed by digits; every fixture has exactly one, so only its
  // offset changes.
  return std::regex_replace(s, std::regex("startxref\n\\d+"), "startxref\n" + number);
}

// What a look holds of `content`: its head and tail, then the bytes at the trailer's offset.
FileSample looked_at(const std::string& content) {
  FileSample s;
  s.size = content.size();
  // Copies the bytes of one range out of `content`, at the range's own offset, into the sample.
  auto piece = [&](const ByteRange& r) {
    s.pieces.push_back({r.offset, std::vector<std::uint8_t>(content.begin() + static_cast<std::ptrdiff_t>(r.offset),
                                                            content.begin() + static_cast<std::ptrdiff_t>(r.offset + r.length))});
  };
  // The head and tail come first because `offset_range` reads the `startxref` value from what the
  // sample already holds.
  for (const auto& r : look_ranges(content.size())) piece(r);
  // When no offset can be found, the sample keeps only the head and the tail.
  if (auto r = offset_range(s)) piece(*r);
  return s;
}

TEST(LooksWhole, TheFilesOfWritersAtWork) {
  // Zero padding puts head, tail and table in overlapping pieces; 200,000 bytes of padding makes
  // them three separate pieces, so both layouts must give the same verdict.
  for (std::size_t padding : {std::size_t{0}, std::size_t{200'000}}) {
    SCOPED_TRACE("padding " + std::to_string(padding));
    const Fixtures f = fixtures(padding);
    const std::string& whole = f.whole;
    // A file of the full length whose front is still zeros: the state of a writer that wrote the
    // end first into a preallocated file.
    auto hole = [&](const std::string& tail) { return std::string(whole.size() - tail.size(), '\0') + tail; };
    // The digits after the last "startxref\n"; the 10 skips that keyword and its newline.
    const std::size_t offset = std::stoul(whole.substr(whole.rfind("startxref\n") + 10));
    // Offset minus one lands on the newline before "xref" and still counts as whole. The
    // half-appended update leaves non-space bytes after the first %%EOF and fails. A trailer that
    // points outside the file or at junk fails too, even though it ends in a proper mark.
    const struct {
      const char* what;
      std::string content;
      bool whole;
    } cases[] = {
        {"a whole file", whole, true},
        {"a line end after the mark", whole + "\r\n", true},
        {"spaces and NULs after the mark", whole + std::string(" \n\0\0\0", 5), true},
        {"a cross-reference stream", f.xref_stream, true},
        {"an offset at the line end before the table", replace_startxref(whole, std::to_string(offset - 1)), true},
        {"a whole incremental update", f.updated, true},
        {"an update half appended after the first revision", f.updated.substr(0, whole.size() + 20), false},
        {"an update appended but for its end", f.updated.substr(0, f.updated.size() - 3), false},
        {"cut short", whole.substr(0, 40), false},
        {"empty", "", false},
        {"the tail written first, after a hole", hole(whole.substr(whole.find("startxref"))), false},
        {"the table and tail written first, after a hole at the head", hole(whole.substr(whole.find("xref\n0 1"))),
         false},
        {"startxref pointing outside the file", replace_startxref(whole, std::to_string(whole.size() + 10)), false},
        {"startxref pointing at junk", replace_startxref(whole, "12"), false},
        {"no startxref before the mark", "%PDF-1.7\n" + kObjects + "%%EOF\n", false},
        {"something after the mark", whole + "\n3 0 obj", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // First judged on all the bytes.
      EXPECT_EQ(looks_whole(bytes(c.content)), c.whole);
      // A look reads a few KB of it and judges alike.
      const FileSample seen = looked_at(c.content);
      // Then on the few pieces a look holds; each case must get the same verdict both ways.
      EXPECT_EQ(looks_whole(seen), c.whole);
      // The sample's pieces are copies of the content, so they must match it byte for byte.
      EXPECT_TRUE(sample_matches(seen, bytes(c.content)));
    }
  }
}

TEST(LooksWhole, ALookReadsTheHeadTheTailAndTheOffsetOnly) {
  // Its table stands far from both ends, as in a file whose table comes first.
  const std::string head = "%PDF-1.7\n%" + std::string(5'000, 'x') + "\n" + kObjects;
  // After `head`, the table is followed by a 500,000-byte comment before the trailer, so the
  // offset piece lies far from both the head piece and the tail piece.
  const std::string big = head + "xref\n0 1\n0000000000 65535 f \n%" + std::string(500'000, 'x') +
                          "\ntrailer\n<< /Size 3 >>\nstartxref\n" + std::to_string(head.size()) + "\n%%EOF\n";
  ASSERT_TRUE(looks_whole(bytes(big)));
  const FileSample seen = looked_at(big);
  std::size_t held = 0;
  for (const auto& p : seen.pieces) held += p.bytes.size();
  // Head, tail and offset: three pieces, and never more bytes than the three look sizes together.
  EXPECT_EQ(seen.pieces.size(), 3u);
  EXPECT_TRUE(looks_whole(seen));
  EXPECT_LE(held, kLookHead + kLookTail + kLookAtOffset);
  // A byte it did not read is unknown: a change there is not seen, one in the tail is.
  std::string inside = big;
  // Byte 200,000 lies inside the long comment, outside all three pieces, so its change cannot
  // show.
  inside[200'000] = 'y';
  EXPECT_TRUE(sample_matches(seen, bytes(inside)));
  std::string in_tail = big;
  // 100 bytes from the end falls inside the tail piece.
  in_tail[big.size() - 100] ^= 1;
  EXPECT_FALSE(sample_matches(seen, bytes(in_tail)));
  // The sample records the size, so one appended byte is already a mismatch.
  EXPECT_FALSE(sample_matches(seen, bytes(big + " ")));

  // A read that streams the file compares piece by piece, wherever the pieces
  // split the sample's own, and judges as the whole read does.
  std::string in_head = big;
  // This one lands in the head piece.
  in_head[3] ^= 1;
  std::string at_offset = big;
  // One byte past the table's offset lands in the offset piece.
  at_offset[head.size() + 1] ^= 1;
  const std::string* files[] = {&big, &inside, &in_tail, &in_head, &at_offset};
  for (const std::string* file : files) {
    // Slice sizes of 1, 7 and 1029 cut across the pieces' edges at odd places; 65,536 and the
    // whole file cover the large cases.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1029}, std::size_t{65'536}, file->size()}) {
      SCOPED_TRACE(piece);
      bool matches = true;
      for (std::size_t at = 0; at < file->size(); at += piece) {
        const auto n = std::min(piece, file->size() - at);
        // Each slice is given with its absolute offset; `&&` stops comparing once one slice has
        // failed.
        matches = matches && sample_matches_at(seen, at, std::span(bytes(*file)).subspan(at, n));
      }
      // Streaming the file in slices must reach the same verdict as comparing it in one call.
      EXPECT_EQ(matches, sample_matches(seen, bytes(*file)));
    }
  }
}

// ---- the rule, over a file whose content and writer follow a fake clock ----------

struct Simulated {
  std::string settled;  // the bytes taken, or the failure text
  bool taken = false;
  std::vector<long> times;  // of each look, in ms from the start
};

// `content(at, look)`: nullopt when the look fails; `writer(at)`: a writer holds the file.
Simulated simulate(SettleMode mode, const std::function<std::optional<std::string>(long, int)>& content,
                   const std::function<bool(long)>& writer = nullptr, bool fatal = false) {
  const SettleClock::time_point t0{};
  SettleRule rule(mode, t0);
  // The fake clock starts at the rule's first wait: 0 in read mode, 250 ms in watch mode, as the
  // tests below show.
  long at = rule.first_wait().count();
  Simulated out;
  std::optional<std::string> previous;
  for (int look = 0; look < 10'000; ++look) {
    out.times.push_back(at);
    const auto now = content(at, look);
    LookOutcome o;
    // Sending and answering at the same instant: on this clock a look takes no time.
    o.sent = o.answered = t0 + Millis(at);
    if (!now) {
      o.failure = "No such file or directory (os error 2)";
      // A fatal failure ends the wait at the first failed look, as the watch test for a file too
      // large shows.
      o.fatal = fatal;
    } else {
      o.empty = now->empty();
      // Agreement needs the previous look to have seen the same bytes; a failed previous look
      // leaves `previous` empty, so the next look never agrees.
      o.agrees = previous && *previous == *now;
      o.whole = looks_whole(bytes(*now));
      // An empty `writer` means no writer ever holds the file.
      o.writer = writer && writer(at);
    }
    previous = now;
    const SettleDecision d = rule.after_look(o);
    if (d.kind == SettleDecision::Kind::take) {
      out.taken = true;
      out.settled = *now;
      return out;
    }
    if (d.kind == SettleDecision::Kind::fail) {
      out.settled = d.failure;
      return out;
    }
    // The next look happens exactly the decided wait later.
    at += d.wait.count();
  }
  // 10,000 looks without a take or a fail means the rule never came to a decision.
  ADD_FAILURE() << "never decided";
  return out;
}

using Versions = std::vector<std::optional<std::string>>;
auto in_turn(Versions versions) {
  // Look n sees `versions[n]`, and the last version repeats for every look after the list runs
  // out.
  return [versions](long, int look) { return versions[std::min<std::size_t>(look, versions.size() - 1)]; };
}

const std::string kWhole = fixtures(0).whole;
const std::string kUpdated = fixtures(0).updated;
// The same text `simulate` gives each failed look, so a read that fails reports it unchanged.
const std::string kGone = "No such file or directory (os error 2)";

TEST(SettleRule, LooksFollowTheWaitsAndTakeOnlyFinishedBytes) {
  const struct {
    const char* what;
    Versions versions;
    std::string settled;
    std::vector<long> times;
  } cases[] = {
      {"whole at once: looked at once more, after the first wait", {kWhole}, kWhole, {0, 250}},
      {"growing, then whole", {kWhole.substr(0, 30), kWhole.substr(0, 90), kWhole}, kWhole, {0, 250, 650, 900}},
      {"still empty, then whole", {"", "", kWhole}, kWhole, {0, 250, 650, 900}},
      {"an update half appended, then whole", {kWhole, kUpdated.substr(0, kWhole.size() + 20), kUpdated}, kUpdated,
       {0, 250, 500, 750}},
      {"gone: a failed look fails a read at once, with its text", {std::nullopt}, kGone, {0}},
      {"gone while being written", {kWhole.substr(0, 30), std::nullopt}, kGone, {0, 250}},
  };
  // Traced from the times: a look that finds whole bytes is followed 250 ms later, while looks in
  // a row that do not wait 250, then 400 ms. "Growing" looks at 0 and 250, finds the file whole at
  // 650 and takes it when the look at 900 agrees. The half-appended update's look at 250 is the
  // first not-whole look in its run, so it waits only 250.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Simulated s = simulate(SettleMode::read, in_turn(c.versions));
    EXPECT_EQ(s.settled, c.settled);
    EXPECT_EQ(s.times, c.times);
  }
}

TEST(SettleRule, AWriterPausingMidFileIsNotTakenDuringItsPause) {
  for (long pause : {6'000L, 10'000L}) {
    SCOPED_TRACE(pause);
    // The first 60 bytes stay the same through the whole pause: unchanged but never whole, which
    // must not count as settled for 6 or for 10 seconds.
    const Simulated s = simulate(SettleMode::read, [&](long at, int) {
      return at < pause ? kWhole.substr(0, 60) : kWhole;
    });
    EXPECT_TRUE(s.taken);
    EXPECT_EQ(s.settled, kWhole);
    // Exactly two looks at or after the pause: the first finds the whole file, new bytes that
    // cannot agree with the ones before; the second agrees with it and takes it.
    EXPECT_EQ(std::count_if(s.times.begin(), s.times.end(), [&](long t) { return t >= pause; }), 2);
  }
}

TEST(SettleRule, BytesThatNeverLookWholeAreTakenAfterTheQuietSpan) {
  const Simulated s = simulate(SettleMode::read, [](long, int) { return std::string("no PDF at all"); });
  EXPECT_TRUE(s.taken);
  EXPECT_EQ(s.settled, "no PDF at all");
  // `end()[-2]` is the next-to-last look: still inside the quiet span, so the take is the first
  // look past it, at 11,000 ms.
  EXPECT_LT(s.times.end()[-2], kQuietSpan.count());
  EXPECT_EQ(s.times.back(), 11'000);
}

TEST(SettleRule, TheQuietSpanStartsAgainWhenTheBytesChange) {
  // The bytes change at 5 s, so any agreement built up before then does not count toward the quiet
  // span.
  const Simulated s = simulate(SettleMode::read, [](long at, int) {
    return std::string(at < 5'000 ? "first part" : "first part, second part");
  });
  EXPECT_EQ(s.settled, "first part, second part");
  // First look at the second part at 6.2 s: taken at the first look 10.5 s after it.
  EXPECT_EQ(s.times.back(), 16'700);
}

TEST(SettleRule, AFileThatKeepsChangingIsStillBeingWrittenAfterFiveMinutes) {
  // Each look appends one more 'x' to 60 bytes that are not whole, so no two looks ever agree.
  const Simulated s = simulate(SettleMode::read, [](long, int look) { return kWhole.substr(0, 60) + std::string(look, 'x'); });
  EXPECT_FALSE(s.taken);
  EXPECT_EQ(s.settled, kStillBeingWritten);
  // The rule gives up at the first look at or past `kStillWrittenAfter`, no later than one of the
  // longest waits after it.
  EXPECT_GE(s.times.back(), kStillWrittenAfter.count());
  EXPECT_LT(s.times.back(), kStillWrittenAfter.count() + 1'900);
  // The waits grow to 1.9 s and stay there.
  EXPECT_EQ(s.times.back() - s.times.end()[-2], 1'900);
}

TEST(SettleRule, TheWatchWaitsFirstAndGivesUpAfterTwelveLooksWithoutBytes) {
  // Looks alternate between an empty file and a failed look, so the watch never sees bytes.
  const Simulated s = simulate(SettleMode::watch, [](long, int look) {
    return look % 2 ? std::nullopt : std::optional<std::string>("");
  });
  EXPECT_FALSE(s.taken);
  EXPECT_EQ(s.settled, kGone);  // the last failed look's text
  // The first look comes only after the 250 ms first wait; each wait then grows by 150 ms (400,
  // 550, 700, ...) up to 1,900 ms, and the twelfth look ends the watch.
  EXPECT_EQ(s.times, (std::vector<long>{250, 650, 1200, 1900, 2750, 3750, 4900, 6200, 7650, 9250, 11000, 12900}));
  const Simulated empty = simulate(SettleMode::watch, [](long, int) { return std::string(); });
  // The same twelve looks, each finding an empty file, end with this text instead.
  EXPECT_EQ(empty.settled, "The file is empty");
  EXPECT_EQ(empty.times.size(), 12u);
}

TEST(SettleRule, TheWatchCountsAFailedLookBeforeBytesAsAnAttempt) {
  const Simulated s = simulate(SettleMode::watch, in_turn({std::nullopt, kWhole}));
  EXPECT_EQ(s.settled, kWhole);
  // The failed look at 250 counts as one attempt; the whole bytes found at 650 agree at 900 and
  // are taken.
  EXPECT_EQ(s.times, (std::vector<long>{250, 650, 900}));
  // Once the file held bytes, a failed look fails the watch's take too.
  const Simulated gone = simulate(SettleMode::watch, in_turn({kWhole.substr(0, 30), std::nullopt}));
  EXPECT_EQ(gone.settled, kGone);
  // The second look fails after bytes were seen, and the watch ends there, at 650.
  EXPECT_EQ(gone.times, (std::vector<long>{250, 650}));
  // A file too large ends the wait at once.
  const Simulated large = simulate(SettleMode::watch, in_turn({std::nullopt}), nullptr, true);
  EXPECT_EQ(large.settled, kGone);
  EXPECT_EQ(large.times, (std::vector<long>{250}));
}

TEST(SettleRule, AFileHeldOpenForWritingIsNotTakenHoweverWholeItLooks) {
  // The writer closes it at 3 s: taken at the first look after.
  const Simulated closed = simulate(SettleMode::read, [](long, int) { return kWhole; }, [](long at) { return at < 3'000; });
  EXPECT_TRUE(closed.taken);
  EXPECT_GE(closed.times.back(), 3'000);
  // So the last look before the take came while the writer still held it.
  EXPECT_LT(closed.times.end()[-2], 3'000);
  // Nor after the quiet span.
  const Simulated quiet = simulate(SettleMode::read, [](long, int) { return std::string("no PDF"); },
                                   [](long at) { return at < 20'000; });
  EXPECT_TRUE(quiet.taken);
  EXPECT_GE(quiet.times.back(), 20'000);
  // Never closed: still being written.
  const Simulated held = simulate(SettleMode::read, [](long, int) { return kWhole; }, [](long) { return true; });
  EXPECT_EQ(held.settled, kStillBeingWritten);
  EXPECT_GE(held.times.back(), kStillWrittenAfter.count());
}

TEST(SettleRule, AChangeFoundByTheWholeReadGoesOnAsAChange) {
  const SettleClock::time_point t0{};
  SettleRule rule(SettleMode::read, t0);
  // Read mode looks at once.
  EXPECT_EQ(rule.first_wait(), Millis(0));
  LookOutcome look;
  look.whole = true;
  look.sent = look.answered = t0;
  // Whole bytes, but nothing yet to agree with: one more look after 250 ms.
  EXPECT_EQ(rule.after_look(look).wait, Millis(250));
  look.agrees = true;
  look.sent = look.answered = t0 + Millis(250);
  // The second look is whole and agrees, so the rule takes the bytes.
  EXPECT_EQ(rule.after_look(look).kind, SettleDecision::Kind::take);
  // `after_change` reports that the full read found the taken bytes had changed; the rule answers
  // with a wait, not a take or a fail.
  const SettleDecision d = rule.after_change(t0 + Millis(260));
  EXPECT_EQ(d.kind, SettleDecision::Kind::wait);
  // The look after a change starts a new run, whatever it agrees with.
  look.sent = look.answered = t0 + Millis(260) + d.wait;
  // `agrees` is still true, but the first look of the new run has nothing of its own run to agree
  // with, so it waits.
  EXPECT_EQ(rule.after_look(look).kind, SettleDecision::Kind::wait);
  look.sent = look.answered += Millis(250);
  // The look 250 ms later completes the new run and takes.
  EXPECT_EQ(rule.after_look(look).kind, SettleDecision::Kind::take);
}

}  // namespace
}  // namespace velcor::platform
