// The page's life: the files it holds, what was announced to it, its process
// and that process's memory group; a page lost or left, and the page loaded again.

#include "platform/gtk/layer_parts.hpp"
#include "lib/json.hpp"
#include "platform/gtk/glib_handles.hpp"

#include <sys/wait.h>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velcor::gtk {

namespace {

PageLossReason loss_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return PageLossReason::out_of_memory;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return PageLossReason::stopped;
    case WEBKIT_WEB_PROCESS_CRASHED: break;
  }
  return PageLossReason::crashed;
}

std::optional<std::string> small_file_text(const std::string& path) {
  gchar* text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &text, &length, nullptr)) return std::nullopt;
  std::string out(text, length);
  g_free(text);
  return out;
}

// Whether the process has begun to exit (or is gone): its state, and the
// kernel's flag for an exiting task.
bool web_process_exiting(int pid) {
  const auto stat = small_file_text("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  std::istringstream fields(stat->substr(close + 2));
  std::string state, field;
  fields >> state;
  // The flags are the 9th field, the 7th after the name.
  for (int i = 0; i < 6 && fields >> field; ++i) {
  }
  unsigned long flags = 0;
  std::from_chars(field.data(), field.data() + field.size(), flags);
  constexpr unsigned long kTaskExiting = 0x4;
  return state == "Z" || state == "X" || (flags & kTaskExiting) != 0;
}

// The web process that shows the page: a running child of this one by that
// name, the newest when there are several.
int find_web_process() {
  int newest = 0;
  unsigned long long newest_start = 0;
  GDir* tasks = g_dir_open("/proc/self/task", 0, nullptr);
  if (tasks == nullptr) return 0;
  while (const char* task = g_dir_read_name(tasks)) {
    const auto children = small_file_text(std::string("/proc/self/task/") + task + "/children");
    if (!children) continue;
    std::size_t at = 0;
    while (at < children->size()) {
      int pid = 0;
      auto [stop, ec] = std::from_chars(children->data() + at, children->data() + children->size(), pid);
      if (ec != std::errc{}) break;
      at = static_cast<std::size_t>(stop - children->data()) + 1;
      const std::string proc = "/proc/" + std::to_string(pid);
      auto comm = small_file_text(proc + "/comm");
      auto stat = small_file_text(proc + "/stat");
      if (!comm || !comm->starts_with("WebKitWebProces") || !stat || web_process_exiting(pid)) continue;
      // The start time is the 22nd field, the 20th after the name's closing parenthesis.
      std::istringstream fields(stat->substr(stat->rfind(')') + 2));
      std::string field;
      for (int i = 0; i < 20 && fields >> field; ++i) {
      }
      unsigned long long start = 0;
      std::from_chars(field.data(), field.data() + field.size(), start);
      if (newest == 0 || start >= newest_start) {
        newest = pid;
        newest_start = start;
      }
    }
  }
  g_dir_close(tasks);
  return newest;
}

// Notes the memory group the page's process is in now. A process moved to
// another group counts from that group's kills when it was first seen there.
void follow_web_process(Layer& layer) {
  WebProcessSeen& seen = layer.web_process;
  // Known until it is lost: another found meanwhile is not the one that died.
  if (seen.pid == 0) seen.pid = find_web_process();
  if (seen.pid == 0) return;
  const auto groups = small_file_text("/proc/" + std::to_string(seen.pid) + "/cgroup");
  // A process on its way out shows as in the root group: only a read made
  // before it began to exit says where it was.
  if (!groups || web_process_exiting(seen.pid)) return;
  auto file = oom_events_file(*groups);
  if (!file || *file == seen.events_file) return;
  seen.events_file = std::move(*file);
  const auto events = small_file_text(seen.events_file);
  seen.kills_at_sight = events ? oom_kills_in(*events) : std::nullopt;
}

// Why the page's process ended, from its own group's count of kills for memory
// and, while it is not yet reaped, its exit.
PageLossReason web_process_loss_reason(Layer& layer, PageLossReason said) {
  WebProcessSeen& seen = layer.web_process;
  std::optional<bool> killed;
  if (seen.pid != 0) {
    // Not reaped here: GLib reaps it for WebKit.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(seen.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == seen.pid) {
      killed = info.si_code == CLD_KILLED && info.si_status == SIGKILL;
    }
  }
  const auto events = seen.events_file.empty() ? std::nullopt : small_file_text(seen.events_file);
  const auto kills_now = events ? oom_kills_in(*events) : std::nullopt;
  return loss_reason_seen(said, seen.kills_at_sight, kills_now, killed);
}

std::string watch_state_script(const std::optional<std::string>& folder) {
  const Json state{{"folder", folder ? Json(to_valid_utf8(*folder)) : Json()}};
  return "Object.defineProperty(window,'__VELCOR_WATCH__',{value:Object.freeze(" + to_compact_json(state) + ")});";
}

}  // namespace

// The files the showing page has read, less those it renamed: the message after
// a loss names them. A file read is an announcement of it taken.
std::shared_ptr<const CallObserver> page_call_observer(Layer& layer) {
  auto observer = std::make_shared<CallObserver>();
  // Heard once the read answered, on whichever thread ended it: the page has
  // the file then, and a page lost before that is told of it again.
  observer->file_read = [layer = &layer, generation = layer.page_generation](bool remote, const std::string& path) {
    on_main_thread([layer, generation, remote, path] {
      if (layer->page_generation != generation) return;
      note_page_file(layer->page_files, path);
      if (!remote) note_path_taken(layer->announcements, path);
    });
  };
  observer->file_renamed = [layer = &layer, generation = layer.page_generation](bool, const std::string& from,
                                                                                const std::string&) {
    if (from.empty()) return;
    on_main_thread([layer, generation, from] {
      if (layer->page_generation == generation) note_page_file_gone(layer->page_files, from);
    });
  };
  return observer;
}

// What belonged to the page that died or was left: its answers waiting to be
// fetched, its read tokens, its listeners (the next page numbers its handlers
// from 1 again) and its files. What was announced to it and not taken goes to
// the next page.
void forget_page(Layer& layer) {
  layer.held->drop_all();
  forget_page_reads(page_number(layer.page_generation));
  layer.window->listeners.clear();
  layer.page_files = PageFiles{};
  ++layer.page_generation;
  note_new_page(layer.announcements);
}

void dispatch_to_page(WebKitWebView* view, std::string_view event, const Json& payload,
                      const std::vector<std::uint32_t>& ids) {
  const std::string script = "window.__VELCOR_IPC__&&window.__VELCOR_IPC__.dispatch(" +
                             to_compact_json(Json(std::string(event))) + "," + to_compact_json(payload) + "," +
                             to_compact_json(Json(ids)) + ")";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// What the native side sends the page: kept until a page has taken it, and
// handed at once to the page's listeners when it has some.
void announce(Layer& layer, std::string_view label, std::string_view event, const Json& payload) {
  WindowState& window = *layer.window;
  if (label != window.label || !window.open || window.view == nullptr) return;
  auto it = window.listeners.find(event);
  const bool listening = it != window.listeners.end() && !it->second.empty();
  note_announcement(layer.announcements, event, payload, listening);
  if (listening) dispatch_to_page(window.view, event, payload, it->second);
}

gboolean on_follow_web_process(gpointer data) {
  follow_web_process(*static_cast<Layer*>(data));
  return G_SOURCE_CONTINUE;
}

// Before a load of the page: it learns at its start the folder the native watch
// watches now.
void refresh_watch_script(Layer& layer) {
  if (layer.content == nullptr) return;
  if (layer.watch_script != nullptr) {
    webkit_user_content_manager_remove_script(layer.content, layer.watch_script);
    webkit_user_script_unref(layer.watch_script);
  }
  const std::string source = watch_state_script(layer.builder.watched_folder ? layer.builder.watched_folder() : std::nullopt);
  layer.watch_script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(layer.content, layer.watch_script);
}

// Without this the window stays blank: the page is loaded again in a new process
// and told why, unless it keeps dying, when the window says so and waits.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  Layer& layer = *static_cast<Layer*>(data);
  if (!layer.window->open || layer.window->view != view) return;  // the window is closing
  PageLossNote note;
  note.reason = web_process_loss_reason(layer, loss_reason(reason));
  layer.web_process = WebProcessSeen{};
  note.watched_folder = layer.builder.watched_folder ? layer.builder.watched_folder() : std::nullopt;
  // A page lost before the user closed the message of the loss before it: this one tells of both.
  add_page_files(layer.lost_files_untold, layer.page_files);
  note.files = layer.lost_files_untold;
  const bool reload = note_page_loss(layer.page_losses, PageClock::now());
  note.losses = layer.page_losses.recent.size();
  forget_page(layer);
  const std::string url = with_query(layer.start_url, page_loss_query(note));
  std::fprintf(stderr, "the window's page process ended (%s)%s\n",
               note.reason == PageLossReason::out_of_memory ? "out of memory"
               : note.reason == PageLossReason::stopped    ? "stopped"
                                                           : "crashed",
               reload ? "; loading the page again" : "; it ended too often to be loaded again on its own");
  refresh_watch_script(layer);
  if (reload) {
    webkit_web_view_load_uri(view, url.c_str());
  } else {
    const std::string html = page_loss_stopped_html(note, url);
    webkit_web_view_load_html(view, html.c_str(), (layer.page_origin + "/").c_str());
  }
}

// A new page is in place: a reload (the view's own menu, or the page's own
// call) leaves the page before it as a loss does, though no process ended.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  Layer& layer = *static_cast<Layer*>(data);
  if (event != WEBKIT_LOAD_COMMITTED || layer.window->view != view) return;
  forget_page(layer);
  layer.web_process = WebProcessSeen{};  // a new load may be a new process: counted from now
  follow_web_process(layer);
}

void deliver_event(Layer& layer, std::string_view label, std::string_view event, const Json& payload) {
  WindowState& window = *layer.window;
  if (label != window.label || !window.open || window.view == nullptr) return;
  auto it = window.listeners.find(event);
  if (it == window.listeners.end() || it->second.empty()) return;
  dispatch_to_page(window.view, event, payload, it->second);
}

void page_listens(Layer& layer, std::string_view event, std::uint32_t id) {
  const std::vector<Json> handed = hand_to_listener(layer.announcements, event);
  if (layer.window->view == nullptr) return;
  for (const Json& payload : handed) dispatch_to_page(layer.window->view, event, payload, {id});
}

void note_page_cleared(Layer& layer, const Json& paths) {
  if (!paths.is_array()) return;
  for (const Json& path : paths) {
    if (path.is_string()) note_page_file_gone(layer.page_files, path.get<std::string>());
  }
}

}  // namespace velcor::gtk
