// The app scheme: the embedded front-end's assets and the answers of every
// request, calls and held slices told apart by path.

#include "platform/gtk/layer_parts.hpp"
#include "lib/json.hpp"
#include "platform/gtk/glib_handles.hpp"

#include <libsoup/soup.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velcor::gtk {

// Builds a WebKit scheme response over the bytes, with status, reason and type. Extra headers are
// set only when needed.
void finish_request_bytes(WebKitURISchemeRequest* request, int status, const char* reason, GBytes* bytes,
                          const std::string& content_type, const std::string& allow_origin, bool type_header) {
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  // The memory stream holds its own reference to the bytes, so the caller still owns and must
  // release its reference.
  ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  ObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* headers = nullptr;
  const auto add_header = [&headers](const char* name, const std::string& value) {
    // The header set is created only when a first header is added, so a response without extra
    // headers sets none.
    if (!headers) headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, name, value.c_str());
  };
  // The page sees a scheme answer's type only as a header of its own.
  if (type_header) add_header("Content-Type", content_type);
#ifdef VELCOR_DEV_SERVER
  // The cross-origin header exists only in dev-server builds, and only for a non-empty origin.
  if (!allow_origin.empty()) add_header("Access-Control-Allow-Origin", allow_origin);
#else
  (void)allow_origin;
#endif
  if (headers) webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

namespace {

// The assets pointer is borrowed from the layer's context. The path is copied so the worker thread
// reads its own string.
struct AssetJob {
  const AssetProvider* assets;
  std::string path;
  std::optional<std::vector<std::uint8_t>> data;
};

// Runs on a worker thread; the result lives in job->data, and the task's boolean only signals
// completion.
void decode_asset(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<AssetJob*>(data);
  job->data = job->assets->lookup_asset(job->path);
  g_task_return_boolean(task, TRUE);
}

void on_asset_decoded(GObject*, GAsyncResult* result, gpointer user_data) {
  // Adopts the request reference taken in serve_asset and releases it after the answer is sent.
  ObjectPtr<WebKitURISchemeRequest> request(static_cast<WebKitURISchemeRequest*>(user_data));
  auto* job = static_cast<AssetJob*>(g_task_get_task_data(G_TASK(result)));
  // An asset the provider does not have gives 404.
  if (!job->data) {
    finish_request(request.get(), 404, "Not Found", std::string("Not Found"), "text/plain");
    return;
  }
  // The content type is derived from the asset's path.
  finish_request(request.get(), 200, "OK", std::move(*job->data), std::string(content_type_for(job->path)));
}

void serve_asset(Layer& layer, WebKitURISchemeRequest* request, const char* raw_path) {
  CharPtr path(g_uri_unescape_string(raw_path, nullptr));
  // A path that cannot be unescaped answers 404 at once, without starting a task.
  if (!path) {
    finish_request(request, 404, "Not Found", std::string("Not Found"), "text/plain");
    return;
  }
  // The larger rows take tens of milliseconds to decode: not on the window's thread.
  // The answer comes back to this (the main) thread's context.
  GTask* task = g_task_new(nullptr, nullptr, on_asset_decoded, g_object_ref(request));
  // The job is deleted by the destroy callback when the task is finalized, after on_asset_decoded
  // has read it.
  g_task_set_task_data(task, new AssetJob{&layer.context.assets, path.get(), std::nullopt},
                       [](gpointer job) { delete static_cast<AssetJob*>(job); });
  g_task_run_in_thread(task, decode_asset);
  // Dropping this reference is fine: the running task keeps its own until it completes.
  g_object_unref(task);
}

}  // namespace

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  Layer& layer = *static_cast<Layer*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string_view path = raw_path ? raw_path : "";
  // Command calls must be POSTs; any other method on the IPC path falls through to the asset
  // lookup.
  if (method && std::string_view(method) == "POST" && path.starts_with(kIpcPath)) {
    handle_ipc(layer, request, path.substr(kIpcPath.size()));
    return;
  }
  // Held slices are served for any method. serve_held_slice answers only the app's own view.
  if (path.starts_with(kHeldBytesPath)) {
    serve_held_slice(layer, request, path.substr(kHeldBytesPath.size()));
    return;
  }
  // The automation paths answer only when automation is on; otherwise the same path is looked up
  // as an asset.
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
                   to_compact_json(Json{{"bytes", layer.sent_bytes + layer.held->sent_bytes()}, {"json", layer.sent_json}}), "application/json");
    return;
  }
  // Every other path is an asset; a missing path is looked up as "".
  serve_asset(layer, request, raw_path ? raw_path : "");
}

}  // namespace velcor::gtk
