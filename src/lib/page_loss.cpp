/*
 * Handles the loss of the window's page process and builds what the reloaded or stopped page is
 * shown. note_page_loss keeps a sliding list of loss times and says whether the page may be loaded
 * again at once. oom_events_file finds the memory group's kill counter, oom_kills_in reads it, and
 * loss_reason_seen compares two readings to relabel a reported crash. PageFiles keeps the files a
 * page holds in first-read order, with a set that refuses repeats. page_loss_query and with_query
 * put a loss into the reload address, and page_loss_stopped_html renders the page shown once
 * reloads stop.
 */
#include "lib/page_loss.hpp"

#include <algorithm>
#include <charconv>

namespace velcor {
namespace {

// The query's "lost" value; any value the switch does not list falls through to "crashed", as
// crashed itself does.
std::string_view reason_word(PageLossReason reason) {
  switch (reason) {
    case PageLossReason::out_of_memory: return "memory";
    case PageLossReason::stopped: return "stopped";
    case PageLossReason::crashed: break;
  }
  return "crashed";
}

// The same three cases as prose for the stopped page, with the same fallback to the crash text.
std::string_view reason_phrase(PageLossReason reason) {
  switch (reason) {
    case PageLossReason::out_of_memory: return "it ran out of memory";
    case PageLossReason::stopped: return "it was stopped";
    case PageLossReason::crashed: break;
  }
  return "it crashed";
}

// Every byte but the unreserved ones as %XX: a path's bytes come back as they were.
std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      // High nibble, then low: '/' (0x2F) becomes "%2F" and a space becomes "%20".
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// Replaces the five characters that carry meaning in HTML text or a double-quoted attribute; every
// other byte, UTF-8 ones included, is copied as it is.
std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Trailing slashes go first, then everything up to the last slash: "/home/in/" gives "in", "a.pdf"
// stays whole, and a lone "/" gives an empty name.
std::string_view base_name(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Losses at least kPageReloadSpan old are dropped before this one is counted. With 3 per 120 s,
// losses at 0, 30 and 60 s allow a reload; one at 121 s finds only 30 and 60 left and is allowed
// too. A refused loss is still recorded, so it counts against later ones.
bool note_page_loss(PageLosses& losses, PageClock::time_point now) {
  while (!losses.recent.empty() && now - losses.recent.front() >= kPageReloadSpan) losses.recent.pop_front();
  losses.recent.push_back(now);
  return losses.recent.size() <= kPageReloadsInSpan;
}

// Only the first line starting with "oom_kill " decides; "oom_kill_disable 0" does not match
// because the key ends in a blank. "oom_kill 7" gives 7, while "oom_kill 7 " or a value past 64
// bits gives none, even when a later line would parse.
std::optional<std::uint64_t> oom_kills_in(std::string_view events) {
  constexpr std::string_view kKey = "oom_kill ";
  for (std::size_t at = 0; at < events.size();) {
    // A last line without a newline ends at the text's end; `at` then passes the size and the loop
    // stops.
    const auto end = std::min(events.find('\n', at), events.size());
    const std::string_view line = events.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kKey)) continue;
    const std::string_view digits = line.substr(kKey.size());
    std::uint64_t value = 0;
    auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || stop != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Each match replaces the one before it, so the last v1 and the last v2 line count. Paths that are
// not absolute or hold "/.." are skipped, so no ".." component is joined onto `root`.
std::optional<std::string> oom_events_file(std::string_view proc_cgroup, std::string_view root) {
  std::optional<std::string> v1, v2;
  for (std::size_t at = 0; at < proc_cgroup.size();) {
    const auto end = std::min(proc_cgroup.find('\n', at), proc_cgroup.size());
    const std::string_view line = proc_cgroup.substr(at, end - at);
    at = end + 1;
    // "ID:CONTROLLERS:PATH"; the path may itself hold colons.
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (!path.starts_with('/') || path.find("/..") != std::string_view::npos) continue;
    // The root group maps to nothing, giving "root/memory.events" rather than a doubled slash.
    const std::string_view group = path == "/" ? std::string_view() : path;
    // A v2 line reads "0::/user.slice/app", which with the default root gives
    // "/sys/fs/cgroup/user.slice/app/memory.events".
    if (line.substr(0, first) == "0" && controllers.empty()) {
      v2 = std::string(root) + std::string(group) + "/memory.events";
      continue;
    }
    // Walks the comma-separated list: "4:cpu,memory:/a" gives
    // "/sys/fs/cgroup/memory/a/memory.oom_control".
    for (std::size_t c = 0; c <= controllers.size();) {
      const auto comma = std::min(controllers.find(',', c), controllers.size());
      if (controllers.substr(c, comma - c) == "memory") {
        v1 = std::string(root) + "/memory" + std::string(group) + "/memory.oom_control";
      }
      c = comma + 1;
    }
  }
  return v1 ? v1 : v2;
}

// Only a reported crash is relabeled, and only when both readings exist and the later one is
// larger: 2 then 3 gives out_of_memory, while 2 then 2 or a missing reading keeps crashed. An
// unknown exit counts as killed; killed false keeps the crash.
PageLossReason loss_reason_seen(PageLossReason said, std::optional<std::uint64_t> kills_at_sight,
                                std::optional<std::uint64_t> kills_now, std::optional<bool> killed) {
  if (said == PageLossReason::crashed && killed.value_or(true) && kills_at_sight && kills_now &&
      *kills_now > *kills_at_sight) {
    return PageLossReason::out_of_memory;
  }
  return said;
}

// The set insertion decides: empty paths and repeats leave both members unchanged, so `paths`
// holds each path once.
void note_page_file(PageFiles& files, std::string_view path) {
  if (path.empty() || !files.held.emplace(path).second) return;
  files.paths.emplace_back(path);
}

// A path that is not held changes nothing; otherwise it leaves both the set and the list.
void note_page_file_gone(PageFiles& files, std::string_view path) {
  if (files.held.erase(std::string(path)) == 0) return;
  std::erase(files.paths, path);
}

void add_page_files(PageFiles& into, const PageFiles& more) {
  for (const std::string& path : more.paths) note_page_file(into, path);
}

// At most 10 files are named, by base name only, in first-read order; with 13 held, ten "file"
// pairs are followed by "more=3". The watched folder goes in as its full path.
std::string page_loss_query(const PageLossNote& note) {
  std::string query = "lost=" + std::string(reason_word(note.reason)) + "&losses=" + std::to_string(note.losses);
  if (note.watched_folder) query += "&watch=" + percent_encoded(*note.watched_folder);
  const auto& paths = note.files.paths;
  const std::size_t named = std::min(paths.size(), kPageLossNamesGiven);
  for (std::size_t i = 0; i < named; ++i) query += "&file=" + percent_encoded(base_name(paths[i]));
  if (paths.size() > named) query += "&more=" + std::to_string(paths.size() - named);
  return query;
}

// "index.html#top" with "lost=memory" gives "index.html?lost=memory#top"; "a?b=1" gives
// "a?b=1&lost=memory".
std::string with_query(std::string_view url, std::string_view query) {
  const auto hash = url.find('#');
  const std::string_view before = url.substr(0, hash);
  std::string out(before);
  out += before.find('?') == std::string_view::npos ? '?' : '&';
  out += query;
  if (hash != std::string_view::npos) out += url.substr(hash);
  return out;
}

std::string page_loss_stopped_html(const PageLossNote& note, std::string_view reload_url) {
  // The 120 s span is shown as 2 minutes.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(kPageReloadSpan).count();
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>VelcorPDF</title><style>"
      "body{font:15px/1.5 sans-serif;margin:0;display:flex;align-items:center;justify-content:center;"
      "min-height:100vh;background:#f4f5f7;color:#222}"
      "main{max-width:36em;padding:2em;background:#fff;border-radius:8px;box-shadow:0 1px 4px #0002}"
      "a.button{display:inline-block;margin-top:1em;padding:.5em 1.2em;border-radius:6px;background:#2f6fde;"
      "color:#fff;text-decoration:none}</style></head><body><main class=\"page-lost-stopped\" role=\"alert\">"
      "<h1>The window stopped again</h1><p>Its page stopped " +
      std::to_string(note.losses) + " times within " + std::to_string(minutes) + " minutes (" +
      std::string(reason_phrase(note.reason)) +
      "), so it was not loaded again on its own.</p>"
      "<p>Your files are safe: a Rename under way either finished or never started.</p>";
  if (note.watched_folder) {
    // Only the folder's last name, escaped, is shown.
    html += "<p>The folder watch on \xE2\x80\x9C" + html_escaped(base_name(*note.watched_folder)) +
            "\xE2\x80\x9D goes on: new files there are handled once the window is loaded again.</p>";
  }
  // The address goes into a double-quoted href, so a '&' between its pairs is written as "&amp;",
  // which the browser reads back as '&'.
  html += "<a class=\"button\" href=\"" + html_escaped(reload_url) + "\">Load the window again</a></main></body></html>";
  return html;
}

}  // namespace velcor
