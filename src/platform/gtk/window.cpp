// The window "main" and its web view: what it may show, its icon and scripts,
// the automation session that may drive it, and the application built around it.

#include "platform/gtk/layer_parts.hpp"
#include "lib/json.hpp"
#include "platform/gtk/dialogs.hpp"
#include "platform/gtk/glib_handles.hpp"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velcor::gtk {

namespace {

// Compared with the file name after the last '/' of the parent process's executable path in
// automation_requested; only an exact match counts.
constexpr std::string_view kWebDriverProgram = "WebKitWebDriver";

// Only the app's own pages may be shown: remote pages, file: URLs and dropped
// files never replace it, and no second window opens.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // The layer pointer was passed as signal data in open_main_window, and the layer outlives the
  // view because the run function holds it.
  Layer& layer = *static_cast<Layer*>(data);
  // Response decisions are left to WebKit's default handling by returning FALSE. Navigation
  // actions to the app's own URLs are allowed, and every other decision type, including new-window
  // actions, is ignored below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A request with no URI counts as foreign. refresh_watch_script runs on each allowed
    // navigation, before WebKit goes on with the load.
    if (uri && is_own_url(layer, uri)) {
      refresh_watch_script(layer);
      return FALSE;
    }
  }
  // Returning TRUE after ignoring tells WebKit the decision is handled, so its default is not
  // applied.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Marks the shared window state closed before quitting, so emit in make_host, which checks open,
// stops queuing events. layer.content is cleared too because only the view held the content
// manager. gtk_main_quit makes gtk_main in the run function return run.exit_code.
void on_window_destroy(GtkWidget*, gpointer data) {
  Layer& layer = *static_cast<Layer*>(data);
  layer.window->open = false;
  layer.window->view = nullptr;
  layer.window->window = nullptr;
  layer.window->listeners.clear();
  layer.content = nullptr;
  gtk_main_quit();
}

// Empty sources, such as a plugin without a page script, add nothing. The view is copied into a
// std::string because a string_view need not be null-terminated. The script goes into the top
// frame only, at document start, with no allow or block lists.
void add_user_script(WebKitUserContentManager* manager, std::string_view source) {
  if (source.empty()) return;
  WebKitUserScript* script =
      webkit_user_script_new(std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  // Dropping our reference after adding leaves the manager holding the script.
  webkit_user_script_unref(script);
}

// The pixel data must be exactly kSize by kSize pixels of 8-bit RGBA with alpha, rows of kSize*4
// bytes. Any other length leaves the window's default icon in place.
void set_icon(GtkWindow* window, const WindowIcon& icon) {
  constexpr int n = WindowIcon::kSize;
  if (icon.rgba.size() != static_cast<std::size_t>(n * n * 4)) return;
  // The pixels are constant data for the life of the program: no copy, no destroy.
  ObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, n, n, n * 4,
                                                        nullptr, nullptr));
  // The pixbuf reference held by ObjectPtr is dropped when this function returns.
  gtk_window_set_icon(window, pixbuf.get());
}

// State for one run of gtk_main, kept on the run function's stack and passed as data to the idle
// source and the automation signals. exit_code becomes 1 when the set-up hook fails; opened makes
// sure the window is built only once.
struct Running {
  Layer* layer;
  WebKitWebContext* web_context;
  int exit_code = 0;
  bool opened = false;
};

// Under automation only: what the view asks for, including worker scripts, wasm and fetches.
void on_resource_load_started(WebKitWebView*, WebKitWebResource*, WebKitURIRequest* request, gpointer data) {
  const char* uri = webkit_uri_request_get_uri(request);
  // A null URI is recorded as an empty string.
  static_cast<Layer*>(data)->loads_seen.push_back(to_valid_utf8(uri ? uri : ""));
}

// Reached from the idle source or from the automation session's create-web-view, whichever comes
// first. It returns G_SOURCE_REMOVE so the idle source never calls it again.
gboolean open_main_window(gpointer data) {
  Running& run = *static_cast<Running*>(data);
  Layer& layer = *run.layer;
  // The driver's session may ask for the view before the idle call comes.
  if (run.opened) return G_SOURCE_REMOVE;
  run.opened = true;
  // build_application refuses an empty window list, so front() exists; only the first window's
  // settings are used.
  const WindowSettings& settings = layer.context.settings.windows.front();

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(settings.width), static_cast<int>(settings.height));
  gtk_window_set_resizable(window, settings.resizable ? TRUE : FALSE);
  // Only the minimum size is applied, because GDK_HINT_MIN_SIZE tells GTK to ignore the other
  // zeroed fields.
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(settings.min_width);
  hints.min_height = static_cast<int>(settings.min_height);
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  set_icon(window, layer.context.window_icon);

  // Scripts are injected in the order added: the transport script, the memory bounds, then each
  // plugin in layer.plugins order, so the core event plugin comes first.
  ObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  add_user_script(content.get(), kTransportScript);
  add_user_script(content.get(), memory_bounds_script(platform::process_memory_bounds()));
  for (const Plugin& plugin : layer.plugins) {
    // The opener plugin's page script is left out unless its registration asked for open_links.
    if (plugin.name == "opener" && !layer.open_links) continue;
    add_user_script(content.get(), plugin.page_script);
  }
  layer.content = content.get();  // the view holds it from here on
  refresh_watch_script(layer);
  // A view handed to a WebKit automation session must be created with is-controlled-by-automation
  // set. The shared web context carries the app scheme registered in build_application.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", run.web_context,
                                            "user-content-manager", content.get(), "is-controlled-by-automation",
                                            layer.automation ? TRUE : FALSE, nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &layer);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &layer);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &layer);
  // Only under automation does loads_seen grow.
  if (layer.automation) g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load_started), &layer);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &layer);

  // The window state is published before showing and loading, so handlers that fire during the
  // first load find the window open.
  layer.window->window = window;
  layer.window->view = view;
  layer.window->open = true;
  gtk_widget_show_all(GTK_WIDGET(window));
  webkit_web_view_load_uri(view, layer.start_url.c_str());
  g_timeout_add(kWebProcessFollowMs, on_follow_web_process, &layer);

  // The set-up hook runs after the window is shown and the load has started. On failure,
  // destroying the window runs on_window_destroy, which quits the main loop, so the run returns 1.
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
  // Gives the session the view built above, or the one already built by the idle call.
  return run.layer->window->view;
}

// The version reported to the session is the WebKit version compiled in. The info is released
// after setting, and the session is left holding it. Running is passed on to create-web-view.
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
  // The caller blocks on the future until the main loop runs the chooser, so waiting on the main
  // loop's own thread would never finish; that case fails at once.
  if (g_main_context_is_owner(g_main_context_default())) {
    return std::unexpected("a file dialog cannot wait on the window's own thread");
  }
  // Holding the promise through a shared_ptr keeps the lambdas that capture it copyable, since a
  // promise can only be moved.
  auto promise = std::make_shared<std::promise<std::optional<std::vector<std::string>>>>();
  auto answer = promise->get_future();
  on_main_thread([request = std::move(request), promise] {
    show_chooser(request, [promise](std::optional<std::vector<std::string>> chosen) {
      promise->set_value(std::move(chosen));
    });
  });
  return answer.get();
}

// emit captures the layer weakly, so queued events never keep a layer alive. It reads the shared
// window state directly to check the label and the open flag from any thread. Its true result
// means only that the event was queued for the main thread.
std::shared_ptr<AppHost> make_host(const std::shared_ptr<Layer>& layer) {
  auto host = std::make_shared<AppHost>();
  std::weak_ptr<Layer> weak = layer;
  std::shared_ptr<WindowState> window = layer->window;
  host->emit = [weak, window](std::string_view label, std::string_view event, const Json& payload) {
    if (label != window->label || !window->open.load()) return false;
    // The label, event and payload are copied because the caller's string_views may be gone by the
    // time the main thread runs this.
    on_main_thread([weak, label = std::string(label), event = std::string(event), payload] {
      if (auto layer = weak.lock()) announce(*layer, label, event, payload);
    });
    return true;
  };
  host->pick_files = [](const FileFilter& filter) -> std::expected<std::vector<std::string>, std::string> {
    auto chosen = pick_on_main_thread(ChooserRequest{false, true, std::nullopt, {filter}});
    if (!chosen) return std::unexpected(chosen.error());
    // No answer from the chooser becomes an empty list.
    return chosen->value_or(std::vector<std::string>{});
  };
  host->pick_folder = []() -> std::expected<std::optional<std::string>, std::string> {
    auto chosen = pick_on_main_thread(ChooserRequest{true, false, std::nullopt, {}});
    if (!chosen) return std::unexpected(chosen.error());
    // No answer or an empty list means no folder; otherwise the first path is returned.
    if (!*chosen || (*chosen)->empty()) return std::optional<std::string>{};
    return std::optional<std::string>{(*chosen)->front()};
  };
  return host;
}

}  // namespace

// A prefix match alone is not enough: the origin must end where the URL does or before a '/'. With
// origin O, "O" and "O/page" pass, while "Ox/page" and "O?q" fail.
bool is_own_url(const Layer& layer, std::string_view url) {
  if (!url.starts_with(layer.page_origin)) return false;
  const std::string_view rest = url.substr(layer.page_origin.size());
  return rest.empty() || rest.front() == '/';
}

// All three must hold: a non-empty WEBKIT_INSPECTOR_SERVER, a parent process whose executable is
// named as kWebDriverProgram, and an --automation argument.
bool automation_requested(int argc, char** argv) {
  const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
  if (inspector == nullptr || *inspector == '\0') return false;
  // The same argument and address given by hand do not open the window to a driver that attaches later.
  char parent[4096];
  const std::string link = "/proc/" + std::to_string(getppid()) + "/exe";
  // readlink does not add a terminator, so n is used as the length. Failure or an empty result
  // means no automation.
  const ssize_t n = readlink(link.c_str(), parent, sizeof parent - 1);
  if (n <= 0) return false;
  const std::string_view exe(parent, static_cast<std::size_t>(n));
  // When the path has no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole path is
  // compared.
  if (exe.substr(exe.rfind('/') + 1) != kWebDriverProgram) return false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == "--automation") return true;
  }
  return false;
}

// Checks that a window is declared and opens the display. It then builds the layer, core event
// plugin first, and sets up a web context with the app scheme. It returns a run function that
// opens the window from an idle callback and blocks in gtk_main.
std::expected<RunApplication, std::string> build_application(AppBuilder builder, ApplicationContext context,
                                                             bool automation) {
  if (context.settings.windows.empty()) return std::unexpected(std::string("the context declares no window"));
  // No command line reaches GTK: the program reads none.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));

  auto layer = std::make_shared<Layer>();
  layer->plugins.push_back(core_event_plugin());
  for (const PluginRegistration& registration : builder.plugins) {
    const Plugin* plugin = find_plugin(registration.name);
    // Plugins are looked up by name. Registering the core event plugin again is refused, since it
    // is already added above.
    if (!plugin || plugin == &core_event_plugin()) return std::unexpected("unknown plugin " + registration.name);
    layer->plugins.push_back(*plugin);
    // When opener is registered more than once, the last registration sets open_links.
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
  // The start URL joins the origin and the first window's url with one '/'.
  layer->start_url = layer->page_origin + "/" + layer->context.settings.windows.front().url;
#endif
  // The host is made once the layer is filled, since make_host reads layer->window.
  layer->host = make_host(layer);
  layer->automation = automation;
  if (automation) arm_test_seams();

  const std::unique_ptr<WebKitMemoryPressureSettings, decltype(&webkit_memory_pressure_settings_free)> pressure(
      web_memory_pressure(platform::process_memory_bounds()), webkit_memory_pressure_settings_free);
  auto* web_context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure.get(), nullptr));
  // The scheme handler gets the raw layer pointer without a destroy notify; the run function's
  // captured shared_ptr keeps the layer alive.
  webkit_web_context_register_uri_scheme(web_context, "app", on_app_request, layer.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  // The web context accepts an automation session only when automation was requested.
  webkit_web_context_set_automation_allowed(web_context, automation ? TRUE : FALSE);
  start_held_answers(*layer, web_context);

  // The returned function owns the layer and reuses the one web context. Running lives on its
  // stack for as long as gtk_main runs, which is as long as the signal and idle callbacks can use
  // it.
  return RunApplication([layer, web_context]() -> int {
    Running run{layer.get(), web_context};
    if (layer->automation) {
      g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), &run);
    }
    // The window opens only once the main loop is running.
    g_idle_add(open_main_window, &run);
    gtk_main();
    return run.exit_code;
  });
}

Framework framework(bool automation) {
  Framework f;
  // The automation choice is captured when the framework is made and passed to each build.
  f.build = [automation](AppBuilder builder, ApplicationContext context) {
    return build_application(std::move(builder), std::move(context), automation);
  };
  f.asset_record = embedded_asset_record;
  return f;
}

}  // namespace velcor::gtk
