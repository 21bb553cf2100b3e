/*
 * Keeps a bounded, ordered record of announcements so that a listener or page arriving later still
 * receives them. String payloads count as paths: they are indexed in kept_paths and stay after
 * being handed, until taken, replaced or pushed out by the limit. Other payloads are kept only
 * while nobody listens and go once handed.
 */
#include "lib/announcements.hpp"

#include <algorithm>

namespace velcor {
namespace {

template <class Drop>
void drop_kept(Announcements& announcements, Drop drop) {
  std::erase_if(announcements.kept, [&](const KeptAnnouncement& a) {
    if (!drop(a)) return false;
    // Erasing through find removes a single occurrence of the path, the one this entry added.
    if (a.path) announcements.kept_paths.erase(announcements.kept_paths.find(*a.path));
    return true;
  });
}

}  // namespace

void note_announcement(Announcements& announcements, std::string_view event, const Json& payload, bool listening) {
  auto& kept = announcements.kept;
  if (!payload.is_string()) {
    if (!listening) kept.push_back({std::string(event), payload, std::nullopt, false});
  } else {
    std::string path = payload.get<std::string>();
    // The file is announced once more (written anew): one entry, at its latest place.
    if (announcements.kept_paths.contains(path)) {
      drop_kept(announcements, [&](const KeptAnnouncement& a) { return a.path == path && a.event == event; });
    }
    announcements.kept_paths.insert(path);
    kept.push_back({std::string(event), payload, std::move(path), listening});
  }
  // Oldest first: with limit 2 and three kept, the front entry goes, together with its path.
  while (kept.size() > announcements.limit) {
    if (kept.front().path) announcements.kept_paths.erase(announcements.kept_paths.find(*kept.front().path));
    kept.pop_front();
  }
}

std::vector<Json> hand_to_listener(Announcements& announcements, std::string_view event) {
  std::vector<Json> handed;
  for (KeptAnnouncement& a : announcements.kept) {
    if (a.handed || a.event != event) continue;
    a.handed = true;
    handed.push_back(a.payload);
  }
  // Path entries stay so that note_new_page can hand them out again.
  drop_kept(announcements, [](const KeptAnnouncement& a) { return a.handed && !a.path; });
  return handed;
}

void note_path_taken(Announcements& announcements, std::string_view path) {
  if (!announcements.kept_paths.contains(std::string(path))) return;
  drop_kept(announcements, [path](const KeptAnnouncement& a) { return a.path && *a.path == path; });
}

void note_new_page(Announcements& announcements) {
  for (KeptAnnouncement& a : announcements.kept) a.handed = false;
}

}  // namespace velcor
