#include "lib/page_loss.hpp"

#include <gtest/gtest.h>

namespace velcor {
namespace {

using std::chrono::seconds;

TEST(PageLoss, APageThatKeepsDyingIsLoadedAgainOnlyAFewTimesWithinTheSpan) {
  PageLosses losses;
  const auto t0 = PageClock::time_point{} + std::chrono::hours(1);
  // Three losses in quick succession are each loaded again; the fourth waits for the user.
  EXPECT_TRUE(note_page_loss(losses, t0));
  EXPECT_TRUE(note_page_loss(losses, t0 + seconds(1)));
  EXPECT_TRUE(note_page_loss(losses, t0 + seconds(2)));
  EXPECT_FALSE(note_page_loss(losses, t0 + seconds(3)));
  // The user's own load that dies again at once is not loaded again either.
  EXPECT_FALSE(note_page_loss(losses, t0 + seconds(60)));
  // Once the early ones are a span old they no longer count.
  EXPECT_TRUE(note_page_loss(losses, t0 + kPageReloadSpan + seconds(59)));
  EXPECT_EQ(losses.recent.size(), 2u);  // the one at 60 s and this one
  // Losses far apart (a page that ran for hours) are always loaded again.
  PageLosses rare;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(note_page_loss(rare, t0 + i * kPageReloadSpan)) << i;
  EXPECT_EQ(rare.recent.size(), 1u);
}

TEST(PageLoss, AProcessTheKernelKilledForMemoryIsToldApartFromACrash) {
  EXPECT_EQ(oom_kills_in_vmstat("nr_free_pages 12\noom_kill 7\nnr_foll_pin_acquired 0\n"), 7u);
  EXPECT_EQ(oom_kills_in_vmstat("oom_kill 18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(oom_kills_in_vmstat("pgfault 3\noom_killx 2\n"), std::nullopt);  // an older kernel has no count
  EXPECT_EQ(oom_kills_in_vmstat("oom_kill \n"), std::nullopt);
  EXPECT_EQ(oom_kills_in_vmstat("oom_kill 4x\n"), std::nullopt);
  EXPECT_TRUE(oom_kills_now().has_value()) << "this machine's kernel counts its kills for memory";

  using R = PageLossReason;
  struct Case {
    R said;
    std::optional<std::uint64_t> at_load, now;
    R seen;
  } cases[] = {
      {R::crashed, 3, 4, R::out_of_memory},
      {R::crashed, 3, 3, R::crashed},
      {R::crashed, std::nullopt, 4, R::crashed},
      {R::crashed, 3, std::nullopt, R::crashed},
      {R::stopped, 3, 4, R::stopped},  // ended on purpose, whatever else the kernel did
      {R::out_of_memory, 3, 3, R::out_of_memory},
  };
  for (const Case& c : cases) EXPECT_EQ(loss_reason_seen(c.said, c.at_load, c.now), c.seen);
}

TEST(PageLoss, FilesAreKeptOnceInOrderUnderTheirNewNamesAndCountedPastTheFirst) {
  PageFiles files;
  note_page_file(files, "/in/a.pdf");
  note_page_file(files, "/in/a.pdf");
  note_page_file(files, "/other/a.pdf");  // another file of the same name
  note_page_file(files, "");
  note_page_file(files, "/srv/remote/b.pdf");
  note_page_rename(files, "/in/a.pdf", "/in/PO-1.pdf");
  note_page_rename(files, "/in/never-read.pdf", "/in/x.pdf");
  note_page_rename(files, "/srv/remote/b.pdf", "");  // no new path given
  EXPECT_EQ(files.first, (std::vector<std::string>{"/in/PO-1.pdf", "/other/a.pdf", "/srv/remote/b.pdf"}));
  // Renamed onto another file it had read: one file is left, under that name.
  note_page_rename(files, "/other/a.pdf", "/in/PO-1.pdf");
  EXPECT_EQ(files.first, (std::vector<std::string>{"/in/PO-1.pdf", "/srv/remote/b.pdf"}));
  EXPECT_EQ(files.seen.size(), 2u);
  for (int i = 0; i < 20; ++i) note_page_file(files, "/in/n" + std::to_string(i) + ".pdf");
  EXPECT_EQ(files.first.size(), kPageLossNamesGiven);
  EXPECT_EQ(files.seen.size(), 22u);
  // One past the first few, renamed, is still counted once.
  note_page_rename(files, "/in/n19.pdf", "/in/PO-19.pdf");
  EXPECT_EQ(files.seen.size(), 22u);
}

TEST(PageLoss, TheQueryCarriesReasonWatchAndFilesWithEveryOtherBytePercentEncoded) {
  PageLossNote note;
  note.reason = PageLossReason::out_of_memory;
  note.losses = 2;
  note.watched_folder = "/home/u/Orders & Bills/\xC3\xA9#?";
  note_page_file(note.files, "/x/po+1 2.pdf");
  EXPECT_EQ(page_loss_query(note),
            "lost=memory&losses=2&watch=%2Fhome%2Fu%2FOrders%20%26%20Bills%2F%C3%A9%23%3F&file=po%2B1%202.pdf");

  PageLossNote plain;
  EXPECT_EQ(page_loss_query(plain), "lost=crashed&losses=1");
  plain.reason = PageLossReason::stopped;
  for (int i = 0; i < 12; ++i) note_page_file(plain.files, "/f" + std::to_string(i));
  const std::string query = page_loss_query(plain);
  EXPECT_TRUE(query.starts_with("lost=stopped&losses=1&file=f0&file=f1&")) << query;
  EXPECT_TRUE(query.ends_with("&file=f9&more=2")) << query;
}

TEST(PageLoss, TheQueryGoesBeforeAFragmentAndAfterAQueryThere) {
  struct Case {
    std::string_view url, expected;
  } cases[] = {
      {"app://localhost/index.html", "app://localhost/index.html?lost=crashed"},
      {"app://localhost/index.html#top", "app://localhost/index.html?lost=crashed#top"},
      {"http://localhost:1420/?dev=1", "http://localhost:1420/?dev=1&lost=crashed"},
  };
  for (const Case& c : cases) EXPECT_EQ(with_query(c.url, "lost=crashed"), c.expected) << c.url;
}

TEST(PageLoss, TheStoppedPageSaysWhyAndLinksToTheReloadWithItsTextsEscaped) {
  PageLossNote note;
  note.reason = PageLossReason::out_of_memory;
  note.losses = 4;
  note.watched_folder = "/in/<b>Orders & Co";
  const std::string html = page_loss_stopped_html(note, "app://localhost/index.html?lost=memory&losses=4");
  EXPECT_NE(html.find("Its page stopped 4 times within 2 minutes (it ran out of memory)"), std::string::npos);
  EXPECT_NE(html.find("Your files are safe"), std::string::npos);
  EXPECT_NE(html.find("\xE2\x80\x9C&lt;b&gt;Orders &amp; Co\xE2\x80\x9D goes on"), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_NE(html.find("href=\"app://localhost/index.html?lost=memory&amp;losses=4\">Load the window again</a>"),
            std::string::npos);
  // Without a watch nothing is said of one.
  EXPECT_EQ(page_loss_stopped_html(PageLossNote{}, "x").find("folder watch"), std::string::npos);
}

}  // namespace
}  // namespace velcor
