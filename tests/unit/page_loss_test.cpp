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

TEST(PageLoss, AProcessTheKernelKilledForMemoryIsToldApartFromACrashByItsOwnGroup) {
  // v2 memory.events, v1 memory.oom_control.
  EXPECT_EQ(oom_kills_in("low 0\nhigh 0\nmax 31\noom 2\noom_kill 7\noom_group_kill 0\n"), 7u);
  EXPECT_EQ(oom_kills_in("oom_kill_disable 0\nunder_oom 0\noom_kill 3\n"), 3u);
  EXPECT_EQ(oom_kills_in("oom_kill 18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(oom_kills_in("oom_kill_disable 0\nunder_oom 0\n"), std::nullopt);  // an older kernel has no count
  EXPECT_EQ(oom_kills_in("oom_kill \n"), std::nullopt);
  EXPECT_EQ(oom_kills_in("oom_kill 4x\n"), std::nullopt);

  struct Where {
    std::string_view proc_cgroup;
    std::optional<std::string> file;
  } places[] = {
      // v1: the memory controller's line, alone or shared with others.
      {"12:pids:/a\n4:memory:/process_api/f00\n0::/\n", "/sys/fs/cgroup/memory/process_api/f00/memory.oom_control"},
      {"3:cpu,memory,blkio:/x/y\n", "/sys/fs/cgroup/memory/x/y/memory.oom_control"},
      {"4:memory:/\n", "/sys/fs/cgroup/memory/memory.oom_control"},
      {"4:memoryx:/x\n0::/user.slice/app:1.scope\n", "/sys/fs/cgroup/user.slice/app:1.scope/memory.events"},
      // v2 alone; its root has no memory.events, but a caller's read then fails on its own.
      {"0::/user.slice/velcor\n", "/sys/fs/cgroup/user.slice/velcor/memory.events"},
      {"0::/\n", "/sys/fs/cgroup/memory.events"},
      {"", std::nullopt},
      {"4:memory:relative\n0::/../up\n", std::nullopt},
  };
  for (const Where& w : places) EXPECT_EQ(oom_events_file(w.proc_cgroup), w.file) << w.proc_cgroup;

  using R = PageLossReason;
  struct Case {
    R said;
    std::optional<std::uint64_t> at_sight, now;
    std::optional<bool> killed;  // by SIGKILL
    R seen;
  } cases[] = {
      {R::crashed, 0, 1, std::nullopt, R::out_of_memory},
      {R::crashed, 3, 4, true, R::out_of_memory},
      {R::crashed, 3, 3, true, R::crashed},   // killed, but not for memory
      {R::crashed, 3, 4, false, R::crashed},  // it crashed while another of its group was killed
      {R::crashed, std::nullopt, 4, true, R::crashed},
      {R::crashed, 3, std::nullopt, true, R::crashed},
      {R::stopped, 3, 4, true, R::stopped},  // ended on purpose, whatever else the kernel did
      {R::out_of_memory, 3, 3, false, R::out_of_memory},
  };
  for (const Case& c : cases) EXPECT_EQ(loss_reason_seen(c.said, c.at_sight, c.now, c.killed), c.seen);
}

TEST(PageLoss, TheFilesLostAreThoseReadNeitherRenamedNorClearedOnceEachInOrder) {
  PageFiles files;
  note_page_file(files, "/in/a.pdf");
  note_page_file(files, "/in/a.pdf");
  note_page_file(files, "/other/a.pdf");  // another file of the same name
  note_page_file(files, "");
  note_page_file(files, "/srv/remote/b.pdf");
  note_page_file(files, "/in/c.pdf");
  note_page_file_gone(files, "/in/a.pdf");  // renamed: its card went with the rename
  note_page_file_gone(files, "/in/never-read.pdf");
  note_page_file_gone(files, "/srv/remote/b.pdf");  // cleared
  EXPECT_EQ(files.paths, (std::vector<std::string>{"/other/a.pdf", "/in/c.pdf"}));
  // Read again after it was cleared: listed again, at its new place.
  note_page_file(files, "/srv/remote/b.pdf");
  EXPECT_EQ(files.paths, (std::vector<std::string>{"/other/a.pdf", "/in/c.pdf", "/srv/remote/b.pdf"}));

  // A page lost before it told of the loss before it: the next message tells of both, each once.
  PageFiles untold;
  note_page_file(untold, "/in/c.pdf");
  note_page_file(untold, "/in/z.pdf");
  add_page_files(untold, files);
  EXPECT_EQ(untold.paths, (std::vector<std::string>{"/in/c.pdf", "/in/z.pdf", "/other/a.pdf", "/srv/remote/b.pdf"}));

  // The message names the first few and counts the rest; one gone makes room for the next.
  PageLossNote note;
  for (int i = 0; i < 12; ++i) note_page_file(note.files, "/in/n" + std::to_string(i) + ".pdf");
  EXPECT_TRUE(page_loss_query(note).ends_with("&file=n9.pdf&more=2")) << page_loss_query(note);
  note_page_file_gone(note.files, "/in/n0.pdf");
  EXPECT_TRUE(page_loss_query(note).ends_with("&file=n9.pdf&file=n10.pdf&more=1")) << page_loss_query(note);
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
