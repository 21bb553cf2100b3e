// The command transport: a call's arguments read off the window's thread, its
// dispatch and its answer; large answers of bytes held and fetched in slices,
// on the app scheme or on a loopback port of their own.

#include "platform/gtk/layer_parts.hpp"
#include "lib/json.hpp"
#include "platform/gtk/glib_handles.hpp"

#include <libsoup/soup.h>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velcor::gtk {

namespace {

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

struct HeldKey {
  Layer* layer;
  std::uint64_t id;
};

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
// `keep` (a read's budget lease) lives as long as the held bytes.
void answer_bytes(Layer& layer, WebKitURISchemeRequest* request, std::vector<std::uint8_t> bytes,
                  const std::string& allow_origin, std::shared_ptr<void> keep) {
  if (bytes.size() <= kInlineBytes) {
    layer.sent_bytes += bytes.size();
    finish_request(request, 200, "OK", std::move(bytes), std::string(kBytesContentType), allow_origin, true);
    return;
  }
  const std::uint64_t id = ++layer.last_held_id;
  const std::size_t size = bytes.size();
  HeldBytes& held = layer.held_bytes[id];
  struct Kept {
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<void> keep;
  };
  auto kept = std::make_shared<const Kept>(Kept{std::move(bytes), std::move(keep)});
  held.bytes = std::shared_ptr<const std::vector<std::uint8_t>>(kept, &kept->bytes);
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

// A read that ends after its page died is let go at once rather than held for
// the page that follows (its bytes may be what the process died of).
bool answer_to_lost_page(Layer& layer, std::uint64_t generation, WebKitURISchemeRequest* request,
                         std::vector<std::uint8_t>& bytes, const std::string& allow_origin) {
  if (generation == layer.page_generation) return false;
  std::vector<std::uint8_t>().swap(bytes);
  finish_request(request, 410, "Gone", std::string("Gone"), "text/plain", allow_origin);
  return true;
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
  call.window = WindowHandle{job->ours ? layer.window->label : std::string(), layer.host,
                             job->ours ? page_number(job->generation) : 0};
  call.responder = std::move(job->responder);
  if (job->ours) call.observer = page_call_observer(layer);
  if (std::string_view(call.command).starts_with(kPluginPrefix)) {
    handle_plugin_call(layer, std::move(call), job->own_page);
  } else {
    layer.builder.invoke_handler(std::move(call));
  }
}

}  // namespace

void drop_held(Layer& layer, std::uint64_t id) {
  auto it = layer.held_bytes.find(id);
  if (it == layer.held_bytes.end()) return;
  if (it->second.expiry != 0) g_source_remove(it->second.expiry);
  layer.held_bytes.erase(it);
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
      [layer = &layer, request, allow_origin, generation = layer.page_generation](std::vector<std::uint8_t> bytes,
                                                                                  std::shared_ptr<void> keep) {
        on_main_thread([layer, request, allow_origin, generation, bytes = std::move(bytes),
                        keep = std::move(keep)]() mutable {
          if (!answer_to_lost_page(*layer, generation, request, bytes, allow_origin)) {
            answer_bytes(*layer, request, std::move(bytes), allow_origin, std::move(keep));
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

}  // namespace velcor::gtk
