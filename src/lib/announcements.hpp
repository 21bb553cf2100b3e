#pragma once
// What the native side announces to the window's page (a file the folder watch
// found), kept until a page has taken it: a page loaded anew, after a reload or
// the loss of its process, is handed every announcement no page has handled.

#include "lib/json.hpp"

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velcor {

// Past this many the oldest go first (a page that never reads what it is told).
inline constexpr std::size_t kKeptAnnouncementsLimit = 10000;

struct KeptAnnouncement {
  std::string event;
  Json payload;
  // A payload that is a text names a file: kept until a page reads it. Any
  // other is taken by the first page it is handed to.
  std::optional<std::string> path;
  bool handed = false;  // to the page showing now
};

struct Announcements {
  std::deque<KeptAnnouncement> kept;  // oldest first
  std::size_t limit = kKeptAnnouncementsLimit;
  std::unordered_multiset<std::string> kept_paths;  // of `kept`, to find one without a scan
};

// A new announcement; `listening`: the page has a listener of `event` now and
// is handed it at once. One of a file already kept takes that one's place.
void note_announcement(Announcements& announcements, std::string_view event, const Json& payload, bool listening);

// The page's listener of `event` came: what it is handed now, oldest first
// (every kept one this page has not been handed yet).
[[nodiscard]] std::vector<Json> hand_to_listener(Announcements& announcements, std::string_view event);

// The page read `path`: the announcements of that file are handled.
void note_path_taken(Announcements& announcements, std::string_view path);

// Another page shows (a reload, or a new process after a loss): every
// announcement still kept is handed to it as well.
void note_new_page(Announcements& announcements);

}  // namespace velcor
