#include "platform/gtk/layer.hpp"

#include "lib/json.hpp"
#include "platform/gtk/dialogs.hpp"
#include "platform/gtk/glib_handles.hpp"
#include "platform/core/files.hpp"
#include "platform/core/memory_bounds.hpp"

#include <libsoup/soup.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>

namespace velcor::gtk {

namespace {

constexpr std::string_view kWebDriverProgram = "WebKitWebDriver";
// Marks an answer that is the bytes themselves rather than JSON text.
constexpr std::string_view kBytesContentType = "application/octet-stream";
// Marks an answer of bytes that is held: {"id": N, "size": S}, its slices fetched apart.
constexpr std::string_view kHeldBytesContentType = "application/vnd.velcor.held-bytes+json";
// WebKit passes a scheme answer on in small pieces as fast as it reads them, and
// they pile up in this process while the page takes them in: a larger answer
// goes out in slices the page asks for one at a time. The page answers nothing
// while a slice's pieces come in: with 8 MiB slices it answered up to 2.5 s late
// while ten 7 MB files came in; with 2 MiB ones its late answers came only later,
// from its own work on them.
constexpr std::size_t kHeldSlice = 2u << 20;
// Answers up to this size go out at once, beside each other; a larger one is
// held, so that answers read side by side reach the page one slice at a time
// (ten answers of 7 MB streamed together held the page's answers for over 10 s).
constexpr std::size_t kInlineBytes = 1u << 20;
// Held answers are dropped when the page has asked for none of their slices for
// this long (a reload): the page fetches them in turn, so one may wait its turn
// behind many others' slices.
constexpr guint kHeldExpirySeconds = 120;

// ---- responses ------------------------------------------------------------------

void finish_request_bytes(WebKitURISchemeRequest* request, int status, const char* reason, GBytes* bytes,
                          const std::string& content_type, const std::string& allow_origin, bool type_header) {
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  ObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* headers = nullptr;
  const auto add_header = [&headers](const char* name, const std::string& value) {
    if (!headers) headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, name, value.c_str());
  };
  // The page sees a scheme answer's type only as a header of its own.
  if (type_header) add_header("Content-Type", content_type);
#ifdef VELCOR_DEV_SERVER
  if (!allow_origin.empty()) add_header("Access-Control-Allow-Origin", allow_origin);
#else
  (void)allow_origin;
#endif
  if (headers) webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The body is handed over as it is: WebKit reads it from the buffer itself.
template <class Buffer>
void finish_request(WebKitURISchemeRequest* request, int status, const char* reason, Buffer body,
                    const std::string& content_type, const std::string& allow_origin = {},
                    bool type_header = false) {
  auto* owned = new Buffer(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<Buffer*>(p); }, owned);
  finish_request_bytes(request, status, reason, bytes, content_type, allow_origin, type_header);
  g_bytes_unref(bytes);
}

// ---- held answers of bytes ----------------------------------------------------------

struct HeldKey {
  Layer* layer;
  std::uint64_t id;
};

void drop_held(Layer& layer, std::uint64_t id) {
  auto it = layer.held_bytes.find(id);
  if (it == layer.held_bytes.end()) return;
  if (it->second.expiry != 0) g_source_remove(it->second.expiry);
  layer.held_bytes.erase(it);
}

gboolean on_held_expired(gpointer data) {
  const auto* key = static_cast<const HeldKey*>(data);
  auto it = key->layer->held_bytes.find(key->id);
  if (it != key->layer->held_bytes.end()) {
    it->second.expiry = 0;  // this source ends by returning FALSE
    key->layer->held_bytes.erase(it);
  }
  return G_SOURCE_REMOVE;
}

void arm_expiry(Layer& layer, std::uint64_t id, HeldBytes& held) {
  if (held.expiry != 0) g_source_remove(held.expiry);
  held.expiry = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kHeldExpirySeconds, on_held_expired,
                                           new HeldKey{&layer, id},
                                           [](gpointer key) { delete static_cast<HeldKey*>(key); });
}

// Main thread: answers the call with the bytes, or with where to fetch them.
void answer_bytes(Layer& layer, WebKitURISchemeRequest* request, std::vector<std::uint8_t> bytes,
                  const std::string& allow_origin) {
  if (bytes.size() <= kInlineBytes) {
    layer.sent_bytes += bytes.size();
    finish_request(request, 200, "OK", std::move(bytes), std::string(kBytesContentType), allow_origin, true);
    return;
  }
  const std::uint64_t id = ++layer.last_held_id;
  const std::size_t size = bytes.size();
  HeldBytes& held = layer.held_bytes[id];
  held.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  arm_expiry(layer, id, held);
  Json answer{{"id", id}, {"size", size}};
  if (!layer.held_bytes_url.empty()) answer["url"] = layer.held_bytes_url + std::to_string(id) + "/";
  finish_request(request, 200, "OK", to_compact_json(answer),
                 std::string(kHeldBytesContentType), allow_origin, true);
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || stop != end) return std::nullopt;
  return value;
}

std::optional<std::pair<std::uint64_t, std::size_t>> parse_held_path(std::string_view rest) {
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto id = parse_count(rest.substr(0, slash));
  auto index = parse_count(rest.substr(slash + 1));
  if (!id || !index) return std::nullopt;
  return std::pair{*id, static_cast<std::size_t>(*index)};
}

struct HeldAnswer {
  int status = 404;
  GBytes* bytes = nullptr;  // owned; null for an empty answer
};

// One slice of a held answer, without a copy; the last one releases the answer.
// "ID/keep" keeps an answer the page still waits to take (its admission).
HeldAnswer held_slice(Layer& layer, std::string_view rest) {
  if (constexpr std::string_view keep = "/keep"; rest.ends_with(keep)) {
    auto id = parse_count(rest.substr(0, rest.size() - keep.size()));
    auto it = id ? layer.held_bytes.find(*id) : layer.held_bytes.end();
    if (it == layer.held_bytes.end()) return {};
    arm_expiry(layer, it->first, it->second);
    return {200, nullptr};
  }
  auto where = parse_held_path(rest);
  auto it = where ? layer.held_bytes.find(where->first) : layer.held_bytes.end();
  const std::size_t slices =
      it == layer.held_bytes.end() ? 0 : (it->second.bytes->size() + kHeldSlice - 1) / kHeldSlice;
  if (it == layer.held_bytes.end() || where->second >= slices) return {};
  auto* owner = new std::shared_ptr<const std::vector<std::uint8_t>>(it->second.bytes);
  const std::size_t offset = where->second * kHeldSlice;
  const std::size_t length = std::min(kHeldSlice, (*owner)->size() - offset);
  GBytes* slice = g_bytes_new_with_free_func(
      (*owner)->data() + offset, length,
      [](gpointer p) { delete static_cast<std::shared_ptr<const std::vector<std::uint8_t>>*>(p); }, owner);
  if (where->second + 1 == slices) {
    drop_held(layer, where->first);  // the slice's own reference keeps it until sent
  }
  for (auto& [id, held] : layer.held_bytes) arm_expiry(layer, id, held);
  layer.sent_bytes += length;
  return {200, slice};
}

void serve_held_slice(Layer& layer, WebKitURISchemeRequest* request, std::string_view rest) {
  std::string allow_origin;
#ifdef VELCOR_DEV_SERVER
  allow_origin = layer.page_origin;
#endif
  const bool ours = webkit_uri_scheme_request_get_web_view(request) == layer.window->view;
  HeldAnswer answer = ours ? held_slice(layer, rest) : HeldAnswer{};
  if (answer.status != 200) {
    finish_request(request, 404, "Not Found", std::string("Not Found"), "text/plain", allow_origin);
    return;
  }
  if (!answer.bytes) answer.bytes = g_bytes_new(nullptr, 0);
  finish_request_bytes(request, 200, "OK", answer.bytes, std::string(kBytesContentType), allow_origin, true);
  g_bytes_unref(answer.bytes);
}

void on_held_http(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
  Layer& layer = *static_cast<Layer*>(data);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", layer.page_origin.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  const std::string_view method = soup_server_message_get_method(message);
  const std::string_view prefix = std::string_view(layer.held_bytes_url).substr(layer.held_bytes_url.find('/', 7));
  const std::string_view asked = path ? path : "";
  HeldAnswer answer = method == "GET" && asked.starts_with(prefix) ? held_slice(layer, asked.substr(prefix.size()))
                                                                  : HeldAnswer{};
  if (answer.status != 200) {
    soup_server_message_set_status(message, 404, nullptr);
    return;
  }
  soup_server_message_set_status(message, 200, nullptr);
  soup_message_headers_set_content_type(headers, std::string(kBytesContentType).c_str(), nullptr);
  if (answer.bytes) {
    soup_message_body_append_bytes(soup_server_message_get_response_body(message), answer.bytes);
    g_bytes_unref(answer.bytes);
  }
}

// A loopback port of its own, a path no other program can guess; without it the
// page fetches the slices on the app scheme.
void start_held_server(Layer& layer) {
  GError* raw = nullptr;
  auto* server = soup_server_new(nullptr, nullptr);
  if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &raw)) {
    ErrorPtr error(raw);
    std::fprintf(stderr, "no loopback port for large answers (%s): they go on the app scheme\n",
                 error ? error->message : "?");
    g_object_unref(server);
    return;
  }
  GSList* uris = soup_server_get_uris(server);
  const int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  if (port <= 0) {
    g_object_unref(server);
    return;
  }
  CharPtr secret(g_uuid_string_random());
  const std::string prefix = std::string("/") + secret.get() + std::string(kHeldBytesPath);
  // Every path: a refusal the page can read too (one with the origin's header).
  soup_server_add_handler(server, nullptr, on_held_http, &layer, nullptr);
  layer.held_bytes_url = "http://127.0.0.1:" + std::to_string(port) + prefix;
  layer.held_bytes_server = G_OBJECT(server);
}

struct AssetJob {
  const AssetProvider* assets;
  std::string path;
  std::optional<std::vector<std::uint8_t>> data;
};

void decode_asset(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<AssetJob*>(data);
  job->data = job->assets->lookup_asset(job->path);
  g_task_return_boolean(task, TRUE);
}

void on_asset_decoded(GObject*, GAsyncResult* result, gpointer user_data) {
  ObjectPtr<WebKitURISchemeRequest> request(static_cast<WebKitURISchemeRequest*>(user_data));
  auto* job = static_cast<AssetJob*>(g_task_get_task_data(G_TASK(result)));
  if (!job->data) {
    finish_request(request.get(), 404, "Not Found", std::string("Not Found"), "text/plain");
    return;
  }
  finish_request(request.get(), 200, "OK", std::move(*job->data), std::string(content_type_for(job->path)));
}

void serve_asset(Layer& layer, WebKitURISchemeRequest* request, const char* raw_path) {
  CharPtr path(g_uri_unescape_string(raw_path, nullptr));
  if (!path) {
    finish_request(request, 404, "Not Found", std::string("Not Found"), "text/plain");
    return;
  }
  // The larger rows take tens of milliseconds to decode: not on the window's thread.
  // The answer comes back to this (the main) thread's context.
  GTask* task = g_task_new(nullptr, nullptr, on_asset_decoded, g_object_ref(request));
  g_task_set_task_data(task, new AssetJob{&layer.context.assets, path.get(), std::nullopt},
                       [](gpointer job) { delete static_cast<AssetJob*>(job); });
  g_task_run_in_thread(task, decode_asset);
  g_object_unref(task);
}

std::expected<std::string, std::string> read_body(GInputStream* body) {
  std::string text;
  if (!body) return text;
  char chunk[64 * 1024];
  for (;;) {
    GError* raw = nullptr;
    const gssize n = g_input_stream_read(body, chunk, sizeof chunk, nullptr, &raw);
    if (n < 0) {
      ErrorPtr error(raw);
      return std::unexpected(std::string(error ? error->message : "unreadable request body"));
    }
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// ---- the page's process -------------------------------------------------------------

// The files the showing page reads, less those it renamed: the message after a
// loss names them. A file read is an announcement of it taken.
void follow_page_call(Layer& layer, Invocation& call) {
  const Json* args = std::get_if<Json>(&call.payload);
  if (args == nullptr || !args->is_object()) return;
  const auto text = [args](const char* key) {
    auto it = args->find(key);
    return it != args->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (call.command == "read_file" || call.command == "ssh_read_file") {
    const std::string path = text(call.command == "read_file" ? "path" : "remotePath");
    note_page_file(layer.page_files, path);
    if (call.command == "read_file") note_path_taken(layer.announcements, path);
    return;
  }
  const bool local = call.command == "rename_file";
  if (!local && call.command != "ssh_rename_file") return;
  std::string from = text(local ? "sourcePath" : "oldPath");
  if (from.empty()) return;
  auto inner = std::make_shared<Responder>(std::move(call.responder));
  call.responder = Responder([layer = &layer, inner, from = std::move(from), local,
                              generation = layer.page_generation](bool ok, std::string json_text) {
    auto answer = parse_bounded_json(json_text);
    if (!ok) return inner->reject(answer && answer->is_string() ? answer->get<std::string>() : json_text);
    const bool renamed = answer && answer->is_object() && answer->value("ok", false) == true;
    if (renamed) {
      on_main_thread([layer, generation, from] {
        if (layer->page_generation == generation) note_page_file_gone(layer->page_files, from);
      });
    }
    inner->resolve_json(std::move(json_text));
  });
}

// A read that ends after its page died is let go at once rather than held for
// the page that follows (its bytes may be what the process died of).
bool answer_to_lost_page(Layer& layer, std::uint64_t generation, WebKitURISchemeRequest* request,
                         std::vector<std::uint8_t>& bytes, const std::string& allow_origin) {
  if (generation == layer.page_generation) return false;
  std::vector<std::uint8_t>().swap(bytes);
  finish_request(request, 410, "Gone", std::string("Gone"), "text/plain", allow_origin);
  return true;
}

// What belonged to the page that died or was left: its answers waiting to be
// fetched, its listeners (the next page numbers its handlers from 1 again) and
// its files. What was announced to it and not taken goes to the next page.
void forget_page(Layer& layer) {
  while (!layer.held_bytes.empty()) drop_held(layer, layer.held_bytes.begin()->first);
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

// A timer follows the page's process into another memory group (a test moves it
// into a capped one while it runs); a kill for memory took over a second there.
constexpr guint kWebProcessFollowMs = 100;

gboolean on_follow_web_process(gpointer data) {
  follow_web_process(*static_cast<Layer*>(data));
  return G_SOURCE_CONTINUE;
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

// One call between its arrival and its dispatch; the body is read and parsed
// on a worker thread, so a huge or hostile body never holds the window.
struct CallJob {
  Layer* layer;
  std::string command;
  bool ours;        // made by the app's own web view
  bool own_page;    // the page showing is one of the app's own
  std::uint64_t generation;  // of the page that made it
  ObjectPtr<GInputStream> body;
  Responder responder;
  std::expected<Json, std::string> payload;
};

void read_call_arguments(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<CallJob*>(data);
  auto text = read_body(job->body.get());
  if (!text) {
    job->payload = std::unexpected("unreadable command arguments: " + text.error());
  } else if (text->empty()) {
    job->payload = Json::object();
  } else if (auto parsed = parse_bounded_json(*text); !parsed) {
    job->payload = std::unexpected("command arguments are not JSON: " + parsed.error());
  } else {
    job->payload = std::move(*parsed);
  }
  g_task_return_boolean(task, TRUE);
}

void dispatch_call(GObject*, GAsyncResult* result, gpointer) {
  auto* job = static_cast<CallJob*>(g_task_get_task_data(G_TASK(result)));
  if (!job->payload) return job->responder.reject(job->payload.error());
  Layer& layer = *job->layer;
  // A call that came from a page whose process has since died neither starts
  // after the loss nor registers anything for the page that follows.
  if (job->ours && job->generation != layer.page_generation) {
    return job->responder.reject("the page that made this call is gone");
  }
  Invocation call;
  call.command = std::move(job->command);
  call.payload = std::move(*job->payload);
  call.window = WindowHandle{job->ours ? layer.window->label : std::string(), layer.host};
  call.responder = std::move(job->responder);
  if (job->ours) follow_page_call(layer, call);
  if (std::string_view(call.command).starts_with(kPluginPrefix)) {
    handle_plugin_call(layer, std::move(call), job->own_page);
  } else {
    layer.builder.invoke_handler(std::move(call));
  }
}

// One command call: the page's POST is answered when the call settles, from any thread.
void handle_ipc(Layer& layer, WebKitURISchemeRequest* request, std::string_view encoded_name) {
  std::string allow_origin;
#ifdef VELCOR_DEV_SERVER
  allow_origin = layer.page_origin;
#endif
  g_object_ref(request);  // released once the answer is sent
  Responder responder(
      [layer = &layer, request, allow_origin](bool ok, std::string json_text) {
        on_main_thread([layer, request, allow_origin, ok, text = std::move(json_text)]() mutable {
          layer->sent_json += text.size();
          finish_request(request, ok ? 200 : 400, ok ? "OK" : "Rejected", std::move(text), "application/json",
                         allow_origin);
          g_object_unref(request);
        });
      },
      // A file's bytes go out as they are; the page's transport views them as 8-bit values.
      [layer = &layer, request, allow_origin, generation = layer.page_generation](std::vector<std::uint8_t> bytes) {
        on_main_thread([layer, request, allow_origin, generation, bytes = std::move(bytes)]() mutable {
          if (!answer_to_lost_page(*layer, generation, request, bytes, allow_origin)) {
            answer_bytes(*layer, request, std::move(bytes), allow_origin);
          }
          g_object_unref(request);
        });
      });

  CharPtr name(g_uri_unescape_string(std::string(encoded_name).c_str(), nullptr));
  if (!name) return responder.reject("invalid command name");

  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  auto* job = new CallJob{&layer,
                          name.get(),
                          view != nullptr && view == layer.window->view,
                          page != nullptr && is_own_url(layer, page),
                          layer.page_generation,
                          ObjectPtr<GInputStream>(webkit_uri_scheme_request_get_http_body(request)),
                          std::move(responder),
                          Json::object()};
  GTask* task = g_task_new(nullptr, nullptr, dispatch_call, nullptr);
  g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<CallJob*>(data); });
  g_task_run_in_thread(task, read_call_arguments);
  g_object_unref(task);
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  Layer& layer = *static_cast<Layer*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string_view path = raw_path ? raw_path : "";
  if (method && std::string_view(method) == "POST" && path.starts_with(kIpcPath)) {
    handle_ipc(layer, request, path.substr(kIpcPath.size()));
    return;
  }
  if (path.starts_with(kHeldBytesPath)) {
    serve_held_slice(layer, request, path.substr(kHeldBytesPath.size()));
    return;
  }
  if (layer.automation && path == kAutomationLoadsPath) {
    finish_request(request, 200, "OK", to_compact_json(Json(layer.loads_seen)), "application/json");
    return;
  }
  if (layer.automation && path == kAutomationKeptPath) {
    Json kept = Json::array();
    for (const KeptAnnouncement& a : layer.announcements.kept) {
      kept.push_back(Json{{"event", a.event}, {"handed", a.handed}, {"payload", a.payload}});
    }
    finish_request(request, 200, "OK", to_compact_json(kept), "application/json");
    return;
  }
  if (layer.automation && path == kAutomationBytesPath) {
    finish_request(request, 200, "OK",
                   to_compact_json(Json{{"bytes", layer.sent_bytes}, {"json", layer.sent_json}}), "application/json");
    return;
  }
  serve_asset(layer, request, raw_path ? raw_path : "");
}

// ---- memory bounds -----------------------------------------------------------------

// WebKit's default takes the web process for pressed hard for memory from
// half of its limit (1.5 GB on a large machine) and then, at every check
// (30 s), collects its whole heap at once and throws its compiled code away:
// with heavy drawings under way that held the page for up to 17 s on two busy
// cores. The limit follows the memory there is; the hard pressure begins near
// it (on a large machine above the 2.5 GB the page's bounds aim at), the light
// one (caches let go of) stays at WebKit's third of the limit.
WebKitMemoryPressureSettings* web_memory_pressure(const platform::MemoryBounds& bounds) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, bounds.web_limit_mb);
  webkit_memory_pressure_settings_set_strict_threshold(settings, bounds.strict_threshold);
  return settings;
}

// The bounds the page draws and reads within, set before any of its scripts runs.
std::string memory_bounds_script(const platform::MemoryBounds& bounds) {
  const Json values{{"drawingsAtOnce", bounds.drawings_at_once},
                    {"drawingOperations", bounds.drawing_operations},
                    {"imagePixels", bounds.image_pixels},
                    {"largestFile", bounds.largest_file},
                    {"largestRemoteFile", bounds.largest_remote_file},
                    {"pageBytes", bounds.page_bytes},
                    {"usableBytes", bounds.usable_bytes},
                    {"webLimitMb", bounds.web_limit_mb}};
  return "Object.defineProperty(window,'__VELCOR_MEMORY__',{value:Object.freeze(" + to_compact_json(values) + ")});";
}

// ---- window -----------------------------------------------------------------------

// Only the app's own pages may be shown: remote pages, file: URLs and dropped
// files never replace it, and no second window opens.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  Layer& layer = *static_cast<Layer*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && is_own_url(layer, uri)) {
      refresh_watch_script(layer);
      return FALSE;
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  Layer& layer = *static_cast<Layer*>(data);
  layer.window->open = false;
  layer.window->view = nullptr;
  layer.window->window = nullptr;
  layer.window->listeners.clear();
  layer.content = nullptr;
  gtk_main_quit();
}

void add_user_script(WebKitUserContentManager* manager, std::string_view source) {
  if (source.empty()) return;
  WebKitUserScript* script =
      webkit_user_script_new(std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void set_icon(GtkWindow* window, const WindowIcon& icon) {
  constexpr int n = WindowIcon::kSize;
  if (icon.rgba.size() != static_cast<std::size_t>(n * n * 4)) return;
  // The pixels are constant data for the life of the program: no copy, no destroy.
  ObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, n, n, n * 4,
                                                        nullptr, nullptr));
  gtk_window_set_icon(window, pixbuf.get());
}

struct Running {
  Layer* layer;
  WebKitWebContext* web_context;
  int exit_code = 0;
  bool opened = false;
};

// Under automation only: what the view asks for, including worker scripts, wasm and fetches.
void on_resource_load_started(WebKitWebView*, WebKitWebResource*, WebKitURIRequest* request, gpointer data) {
  const char* uri = webkit_uri_request_get_uri(request);
  static_cast<Layer*>(data)->loads_seen.push_back(to_valid_utf8(uri ? uri : ""));
}

gboolean open_main_window(gpointer data) {
  Running& run = *static_cast<Running*>(data);
  Layer& layer = *run.layer;
  // The driver's session may ask for the view before the idle call comes.
  if (run.opened) return G_SOURCE_REMOVE;
  run.opened = true;
  const WindowSettings& settings = layer.context.settings.windows.front();

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(settings.width), static_cast<int>(settings.height));
  gtk_window_set_resizable(window, settings.resizable ? TRUE : FALSE);
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(settings.min_width);
  hints.min_height = static_cast<int>(settings.min_height);
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  set_icon(window, layer.context.window_icon);

  ObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  add_user_script(content.get(), kTransportScript);
  add_user_script(content.get(), memory_bounds_script(platform::process_memory_bounds()));
  for (const Plugin& plugin : layer.plugins) {
    if (plugin.name == "opener" && !layer.open_links) continue;
    add_user_script(content.get(), plugin.page_script);
  }
  layer.content = content.get();  // the view holds it from here on
  refresh_watch_script(layer);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", run.web_context,
                                            "user-content-manager", content.get(), "is-controlled-by-automation",
                                            layer.automation ? TRUE : FALSE, nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &layer);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &layer);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &layer);
  if (layer.automation) g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load_started), &layer);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &layer);

  layer.window->window = window;
  layer.window->view = view;
  layer.window->open = true;
  gtk_widget_show_all(GTK_WIDGET(window));
  webkit_web_view_load_uri(view, layer.start_url.c_str());
  g_timeout_add(kWebProcessFollowMs, on_follow_web_process, &layer);

  if (auto ok = layer.builder.setup(AppHandle{layer.host}); !ok) {
    std::fprintf(stderr, "the set-up hook failed: %s\n", ok.error().c_str());
    run.exit_code = 1;
    gtk_widget_destroy(GTK_WIDGET(window));
  }
  return G_SOURCE_REMOVE;
}

// The session drives the one window there is; it never opens a second one.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  Running& run = *static_cast<Running*>(data);
  open_main_window(&run);
  return run.layer->window->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "VelcorPDF");
  webkit_application_info_set_version(info, WEBKIT_MAJOR_VERSION, WEBKIT_MINOR_VERSION, WEBKIT_MICRO_VERSION);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

// ---- host ----------------------------------------------------------------------------

std::expected<std::optional<std::vector<std::string>>, std::string> pick_on_main_thread(ChooserRequest request) {
  if (g_main_context_is_owner(g_main_context_default())) {
    return std::unexpected("a file dialog cannot wait on the window's own thread");
  }
  auto promise = std::make_shared<std::promise<std::optional<std::vector<std::string>>>>();
  auto answer = promise->get_future();
  on_main_thread([request = std::move(request), promise] {
    show_chooser(request, [promise](std::optional<std::vector<std::string>> chosen) {
      promise->set_value(std::move(chosen));
    });
  });
  return answer.get();
}

std::shared_ptr<AppHost> make_host(const std::shared_ptr<Layer>& layer) {
  auto host = std::make_shared<AppHost>();
  std::weak_ptr<Layer> weak = layer;
  std::shared_ptr<WindowState> window = layer->window;
  host->emit = [weak, window](std::string_view label, std::string_view event, const Json& payload) {
    if (label != window->label || !window->open.load()) return false;
    on_main_thread([weak, label = std::string(label), event = std::string(event), payload] {
      if (auto layer = weak.lock()) announce(*layer, label, event, payload);
    });
    return true;
  };
  host->pick_files = [](const FileFilter& filter) -> std::expected<std::vector<std::string>, std::string> {
    auto chosen = pick_on_main_thread(ChooserRequest{false, true, std::nullopt, {filter}});
    if (!chosen) return std::unexpected(chosen.error());
    return chosen->value_or(std::vector<std::string>{});
  };
  host->pick_folder = []() -> std::expected<std::optional<std::string>, std::string> {
    auto chosen = pick_on_main_thread(ChooserRequest{true, false, std::nullopt, {}});
    if (!chosen) return std::unexpected(chosen.error());
    if (!*chosen || (*chosen)->empty()) return std::optional<std::string>{};
    return std::optional<std::string>{(*chosen)->front()};
  };
  return host;
}

// ---- held reads (automation only) ----------------------------------------------------

// A window test stands for a stuck disk: a read of a path that ends in
// VELCOR_TEST_HOLD_READ waits, file open, in its blocking job until the file
// VELCOR_TEST_HOLD_RELEASE exists. Set once, before the window opens.
std::string held_read_suffix;
std::string held_read_release;

void hold_read(const std::string& path) {
  if (!path.ends_with(held_read_suffix)) return;
  while (!platform::exists(held_read_release)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void arm_held_reads() {
  const char* suffix = std::getenv("VELCOR_TEST_HOLD_READ");
  const char* release = std::getenv("VELCOR_TEST_HOLD_RELEASE");
  if (suffix == nullptr || *suffix == '\0' || release == nullptr || *release == '\0') return;
  held_read_suffix = suffix;
  held_read_release = release;
  platform::set_read_pause_for_testing(hold_read);
}

}  // namespace

bool is_own_url(const Layer& layer, std::string_view url) {
  if (!url.starts_with(layer.page_origin)) return false;
  const std::string_view rest = url.substr(layer.page_origin.size());
  return rest.empty() || rest.front() == '/';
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

bool automation_requested(int argc, char** argv) {
  const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
  if (inspector == nullptr || *inspector == '\0') return false;
  // The same argument and address given by hand do not open the window to a driver that attaches later.
  char parent[4096];
  const std::string link = "/proc/" + std::to_string(getppid()) + "/exe";
  const ssize_t n = readlink(link.c_str(), parent, sizeof parent - 1);
  if (n <= 0) return false;
  const std::string_view exe(parent, static_cast<std::size_t>(n));
  if (exe.substr(exe.rfind('/') + 1) != kWebDriverProgram) return false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == "--automation") return true;
  }
  return false;
}

std::expected<RunApplication, std::string> build_application(AppBuilder builder, ApplicationContext context,
                                                             bool automation) {
  if (context.settings.windows.empty()) return std::unexpected(std::string("the context declares no window"));
  // No command line reaches GTK: the program reads none.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));

  auto layer = std::make_shared<Layer>();
  layer->plugins.push_back(core_event_plugin());
  for (const PluginRegistration& registration : builder.plugins) {
    const Plugin* plugin = find_plugin(registration.name);
    if (!plugin || plugin == &core_event_plugin()) return std::unexpected("unknown plugin " + registration.name);
    layer->plugins.push_back(*plugin);
    if (registration.name == "opener") layer->open_links = registration.open_links;
  }
  layer->builder = std::move(builder);
  layer->context = std::move(context);
  layer->context.assets.setup();
#ifdef VELCOR_DEV_SERVER
  layer->start_url = layer->context.settings.dev_url;
  layer->page_origin = layer->start_url;
  while (layer->page_origin.ends_with('/')) layer->page_origin.pop_back();
#else
  layer->page_origin = kAppOrigin;
  layer->start_url = layer->page_origin + "/" + layer->context.settings.windows.front().url;
#endif
  layer->host = make_host(layer);
  layer->automation = automation;
  start_held_server(*layer);
  if (automation) arm_held_reads();

  const std::unique_ptr<WebKitMemoryPressureSettings, decltype(&webkit_memory_pressure_settings_free)> pressure(
      web_memory_pressure(platform::process_memory_bounds()), webkit_memory_pressure_settings_free);
  auto* web_context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure.get(), nullptr));
  webkit_web_context_register_uri_scheme(web_context, "app", on_app_request, layer.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  webkit_web_context_set_automation_allowed(web_context, automation ? TRUE : FALSE);

  return RunApplication([layer, web_context]() -> int {
    Running run{layer.get(), web_context};
    if (layer->automation) {
      g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), &run);
    }
    g_idle_add(open_main_window, &run);
    gtk_main();
    return run.exit_code;
  });
}

Framework framework(bool automation) {
  Framework f;
  f.build = [automation](AppBuilder builder, ApplicationContext context) {
    return build_application(std::move(builder), std::move(context), automation);
  };
  f.asset_record = embedded_asset_record;
  return f;
}

}  // namespace velcor::gtk
