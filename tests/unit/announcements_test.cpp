#include "lib/announcements.hpp"

#include <gtest/gtest.h>

namespace velcor {
namespace {

constexpr std::string_view kFile = "watch-new-file";

std::vector<Json> paths(std::initializer_list<const char*> list) {
  std::vector<Json> out;
  for (const char* p : list) out.emplace_back(p);
  return out;
}

TEST(Announcements, AFileIsHandedToEveryNewPageUntilAPageReadsIt) {
  Announcements a;
  // Handed at once to a listening page: not handed to it again, but kept.
  note_announcement(a, kFile, Json("/in/a.pdf"), true);
  note_announcement(a, kFile, Json("/in/b.pdf"), true);
  EXPECT_EQ(hand_to_listener(a, kFile), paths({}));
  // The page reloads (or dies) before it read b: the next page's listener gets b, not a.
  note_path_taken(a, "/in/a.pdf");
  note_new_page(a);
  EXPECT_EQ(hand_to_listener(a, kFile), paths({"/in/b.pdf"}));
  // Lost twice more, once before its page even listened: b still comes.
  note_new_page(a);
  note_new_page(a);
  EXPECT_EQ(hand_to_listener(a, kFile), paths({"/in/b.pdf"}));
  note_path_taken(a, "/in/b.pdf");
  note_new_page(a);
  EXPECT_EQ(hand_to_listener(a, kFile), paths({}));
  EXPECT_TRUE(a.kept.empty());
}

TEST(Announcements, WhatCameWhileNoPageListenedGoesToItsListenerOnceInOrder) {
  Announcements a;
  note_new_page(a);
  note_announcement(a, kFile, Json("/in/1.pdf"), false);
  note_announcement(a, "other-event", Json("/in/x.pdf"), false);
  note_announcement(a, kFile, Json("/in/2.pdf"), false);
  // Another event's listener gets only its own.
  EXPECT_EQ(hand_to_listener(a, "other-event"), paths({"/in/x.pdf"}));
  EXPECT_EQ(hand_to_listener(a, kFile), paths({"/in/1.pdf", "/in/2.pdf"}));
  // A second listener of the same page gets nothing twice...
  EXPECT_EQ(hand_to_listener(a, kFile), paths({}));
  // ...but what came while this page had no listener (it unlistened) it does.
  note_announcement(a, kFile, Json("/in/3.pdf"), false);
  EXPECT_EQ(hand_to_listener(a, kFile), paths({"/in/3.pdf"}));
}

TEST(Announcements, AFileAnnouncedAgainIsKeptOnceAtItsLatestPlace) {
  Announcements a;
  note_announcement(a, kFile, Json("/in/a.pdf"), false);
  note_announcement(a, kFile, Json("/in/b.pdf"), false);
  note_announcement(a, kFile, Json("/in/a.pdf"), false);  // written anew
  EXPECT_EQ(hand_to_listener(a, kFile), paths({"/in/b.pdf", "/in/a.pdf"}));
  // Handed, then announced again while the page has no listener: handed again.
  note_announcement(a, kFile, Json("/in/b.pdf"), false);
  EXPECT_EQ(hand_to_listener(a, kFile), paths({"/in/b.pdf"}));
  EXPECT_EQ(a.kept.size(), 2u);
  // A read of another file of the same name, or of a longer path, takes nothing.
  note_path_taken(a, "/other/a.pdf");
  note_path_taken(a, "/in/a.pd");
  EXPECT_EQ(a.kept.size(), 2u);
}

TEST(Announcements, AnAnnouncementThatNamesNoFileIsTakenByTheFirstPageHandedIt) {
  Announcements a;
  note_announcement(a, "progress", Json{{"n", 1}}, true);  // handed at once: not kept
  note_announcement(a, "progress", Json{{"n", 2}}, false);
  note_announcement(a, "progress", Json(7), false);
  note_new_page(a);
  EXPECT_EQ(hand_to_listener(a, "progress"), (std::vector<Json>{Json{{"n", 2}}, Json(7)}));
  note_new_page(a);
  EXPECT_EQ(hand_to_listener(a, "progress"), std::vector<Json>{});
  EXPECT_TRUE(a.kept.empty());
}

TEST(Announcements, PastTheBoundTheOldestGoFirst) {
  Announcements a;
  a.limit = 3;
  for (const char* p : {"/1.pdf", "/2.pdf", "/3.pdf", "/4.pdf", "/5.pdf"}) note_announcement(a, kFile, Json(p), false);
  EXPECT_EQ(hand_to_listener(a, kFile), paths({"/3.pdf", "/4.pdf", "/5.pdf"}));
  // The default holds a flood of files no page could take yet.
  Announcements flood;
  for (int i = 0; i < 20000; ++i) note_announcement(flood, kFile, Json("/in/" + std::to_string(i) + ".pdf"), false);
  EXPECT_EQ(flood.kept.size(), kKeptAnnouncementsLimit);
  EXPECT_EQ(flood.kept.front().payload, Json("/in/10000.pdf"));
}

}  // namespace
}  // namespace velcor
