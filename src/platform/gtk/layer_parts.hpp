#pragma once
// What the window layer's files use of each other; nothing else includes it.

#include "platform/gtk/layer.hpp"
#include "platform/core/memory_bounds.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velcor::gtk {

// ---- the app scheme (scheme.cpp) ------------------------------------------------

// Every request of the app scheme: calls, held slices, automation paths and assets.
void on_app_request(WebKitURISchemeRequest* request, gpointer data);

void finish_request_bytes(WebKitURISchemeRequest* request, int status, const char* reason, GBytes* bytes,
                          const std::string& content_type, const std::string& allow_origin, bool type_header);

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

// ---- the transport (transport.cpp) -----------------------------------------------

// One command call: the page's POST is answered when the call settles, from any thread.
void handle_ipc(Layer& layer, WebKitURISchemeRequest* request, std::string_view encoded_name);
// What the page asks of a held answer on the app scheme: "ID/INDEX", "ID/keep", "ID/done", "ID/drop".
void serve_held_slice(Layer& layer, WebKitURISchemeRequest* request, std::string_view rest);
// The held answers' expiry and their loopback port.
void start_held_answers(Layer& layer, WebKitWebContext* web_context);

// ---- the page's life (page_life.cpp) ----------------------------------------------

// The page of `generation` as the core numbers pages (WindowHandle::page).
inline std::uint64_t page_number(std::uint64_t generation) { return generation + 1; }

// Follows what the bridge routes of a call of the showing page.
std::shared_ptr<const CallObserver> page_call_observer(Layer& layer);
void forget_page(Layer& layer);
void dispatch_to_page(WebKitWebView* view, std::string_view event, const Json& payload,
                      const std::vector<std::uint32_t>& ids);
void announce(Layer& layer, std::string_view label, std::string_view event, const Json& payload);
void refresh_watch_script(Layer& layer);
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
// A timer follows the page's process into another memory group (a test moves it
// into a capped one while it runs); a kill for memory took over a second there.
inline constexpr guint kWebProcessFollowMs = 100;

gboolean on_follow_web_process(gpointer data);

// ---- memory bounds (memory_pressure.cpp) ----------------------------------------

WebKitMemoryPressureSettings* web_memory_pressure(const platform::MemoryBounds& bounds);
std::string memory_bounds_script(const platform::MemoryBounds& bounds);

// ---- test seams (test_seams.cpp) --------------------------------------------------

// Under automation only: reads a window test holds (a stuck disk), and a
// shorter span before a file is called still being written.
void arm_test_seams();

}  // namespace velcor::gtk
