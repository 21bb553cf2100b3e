// The command transport: a call's arguments read off the window's thread, its
// dispatch and its answer; large answers of bytes held and fetched in slices,
// on the app scheme or on a loopback port of their own.

#include "platform/gtk/layer_parts.hpp"
#include "lib/json.hpp"
#include "platform/core/environment.hpp"
#include "platform/core/port_proxy.hpp"
#include "platform/gtk/glib_handles.hpp"

#include <algorithm>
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
// Answers up to this size go out at once, beside each other; a larger one is
// held, so that answers read side by side reach the page one slice at a time
// (ten answers of 7 MB streamed together held the page's answers for over 10 s).
constexpr std::size_t kInlineBytes = 1u << 20;
// How often held answers are looked at for their expiry.
constexpr guint kHeldSweepSeconds = 10;

// Main thread: answers the call with the bytes, or with where to fetch them.
// `keep` (what must live as long as the bytes, a read's budget lease) goes
// when the held answer ends and no slice of it is on its way any more.
// `delivered` is heard once the page has the answer: an inline one once
// handed to WebKit, a held one as the held answers say (HeldAnswers::hold).
void answer_bytes(Layer& layer, WebKitURISchemeRequest* request, std::vector<std::uint8_t> bytes,
                  const std::string& allow_origin, std::shared_ptr<void> keep = {},
                  HeldAnswers::Delivered delivered = {}) {
  if (bytes.size() <= kInlineBytes) {
    layer.sent_bytes += bytes.size();
    finish_request(request, 200, "OK", std::move(bytes), std::string(kBytesContentType), allow_origin, true);
    if (delivered) delivered();
    return;
  }
  struct Kept {
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<void> keep;
  };
  const std::size_t size = bytes.size();
  auto kept = std::make_shared<const Kept>(Kept{std::move(bytes), std::move(keep)});
  const std::uint64_t id = layer.held->hold(HeldBytesPtr(kept, &kept->bytes), std::move(delivered));
  Json answer{{"id", id}, {"size", size}};
  if (!layer.held_bytes_url.empty()) answer["url"] = layer.held_bytes_url + std::to_string(id) + "/";
  finish_request(request, 200, "OK", to_compact_json(answer),
                 std::string(kHeldBytesContentType), allow_origin, true);
}

gboolean on_held_sweep(gpointer data) {
  static_cast<Layer*>(data)->held->expire();
  return G_SOURCE_CONTINUE;
}

// The port is named to the page once no proxy stands between them.
void use_port(Layer& layer) { layer.held_bytes_url = layer.port->base_url(); }

void on_port_proxy_looked_up(GObject* resolver, GAsyncResult* result, gpointer data) {
  Layer& layer = *static_cast<Layer*>(data);
  GError* raw = nullptr;
  char** proxies = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(resolver), result, &raw);
  ErrorPtr error(raw);
  const bool direct = proxies && proxies[0] && std::string_view(proxies[0]) == "direct://" && !proxies[1];
  g_strfreev(proxies);
  if (direct) return use_port(layer);
  std::fprintf(stderr, "the system's proxy settings take in the loopback port: large answers go on the app scheme\n");
}

// The page's fetches of the port go to it directly. Proxies the environment
// names (the resolver would send the port's URL through them) stay for every
// other address; the system's own settings are kept as they are, and when
// those would take in the port, the page is not told of it.
void keep_port_off_proxies(Layer& layer, WebKitWebContext* web_context) {
  if (auto proxies = platform::environment_proxies(platform::read_environment)) {
    std::vector<const char*> ignore;
    for (const std::string& host : proxies->ignore_hosts) ignore.push_back(host.c_str());
    ignore.push_back(nullptr);
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(
        proxies->default_proxy ? proxies->default_proxy->c_str() : nullptr, ignore.data());
    for (const auto& [scheme, uri] : proxies->by_scheme) {
      webkit_network_proxy_settings_add_proxy_for_scheme(settings, scheme.c_str(), uri.c_str());
    }
    webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(web_context),
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
    return use_port(layer);
  }
  const std::string probe = "http://127.0.0.1:" + std::to_string(layer.port->port()) + "/";
  g_proxy_resolver_lookup_async(g_proxy_resolver_get_default(), probe.c_str(), nullptr, on_port_proxy_looked_up,
                                &layer);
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

// "ID/INDEX" a slice, "ID/keep" the page still wants it, "ID/done" the page has
// it all, "ID/drop" the page gave up on it. Only the app's own view is answered.
void serve_held_slice(Layer& layer, WebKitURISchemeRequest* request, std::string_view rest) {
  std::string allow_origin;
#ifdef VELCOR_DEV_SERVER
  allow_origin = layer.page_origin;
#endif
  const bool ours = webkit_uri_scheme_request_get_web_view(request) == layer.window->view;
  const auto asked = ours ? parse_held_request(rest) : std::nullopt;
  bool held = false;
  GBytes* bytes = nullptr;
  if (asked) {
    switch (asked->kind) {
      case HeldRequest::Kind::slice:
        if (auto slice = layer.held->slice(asked->id, asked->index, HeldRoad::scheme)) {
          // Handed to WebKit in place; the slice's own reference keeps the bytes until it is sent.
          auto* owner = new HeldSlice(std::move(*slice));
          bytes = g_bytes_new_with_free_func(owner->view().data(), owner->length,
                                             [](gpointer p) { delete static_cast<HeldSlice*>(p); }, owner);
          layer.held->note_sent(owner->length);
          held = true;
        }
        break;
      case HeldRequest::Kind::keep: held = layer.held->keep(asked->id); break;
      case HeldRequest::Kind::done: held = layer.held->done(asked->id); break;
      case HeldRequest::Kind::drop: held = layer.held->drop(asked->id); break;
    }
  }
  if (!held) {
    finish_request(request, 404, "Not Found", std::string("Not Found"), "text/plain", allow_origin);
    return;
  }
  if (!bytes) bytes = g_bytes_new(nullptr, 0);
  finish_request_bytes(request, 200, "OK", bytes, std::string(kBytesContentType), allow_origin, true);
  g_bytes_unref(bytes);
}

// A loopback port of the program's own, under a path no other program can
// guess; without it the page fetches the slices on the app scheme.
void start_held_answers(Layer& layer, WebKitWebContext* web_context) {
  g_timeout_add_seconds(kHeldSweepSeconds, on_held_sweep, &layer);
  auto port = platform::LoopbackPort::start(layer.held, layer.page_origin);
  if (!port) {
    std::fprintf(stderr, "no loopback port for large answers (%s): they go on the app scheme\n",
                 port.error().c_str());
    return;
  }
  layer.port = std::move(*port);
  keep_port_off_proxies(layer, web_context);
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
