// Smoke test of the real window: start-up as the program does it, then a script
// in the embedded start page drives commands, events, plugins and dialogs while
// this harness plays the user. Run it under a virtual display (run_smoke.sh).
//
// argv[1]: folder for the screenshot; argv[2]: a scratch folder.

#include "lib/json.hpp"
#include "lib/startup.hpp"
#include "platform/gtk/layer.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

namespace fs = std::filesystem;
using velcor::Json;

namespace {

// State shared by the GTK callbacks, the page-script result handler and the command threads. It
// lives in one global because every timeout and signal here is registered with null user data.
struct Smoke {
  std::shared_ptr<const velcor::AppHost> host;
  std::string big;  // a 40 MB answer, as a 10 MB file read comes back
  std::string shot_dir;
  std::string scratch;
  std::string pdf_path;
  // Raised by check for each failed check. finish_drop ends the run with exit code 1 when it is
  // not zero; otherwise the run goes on to a normal close.
  int failures = 0;
  // What the harness does with each file dialog, in the order the page opens them.
  std::deque<bool> accept_dialog{true, false, false};
};
// main fills shot_dir, scratch, pdf_path and big before the application starts. The setup hook in
// main sets host, which the smoke_emit thread reads.
Smoke smoke;

// A failed check only counts and prints; the run goes on, so one run reports every failing check.
// The flush keeps each line in the output even when give_up later ends the process with _Exit.
void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++smoke.failures;
}

// std::_Exit ends the process at once, without flushing stdio buffers or running static
// destructors. That is why the FAIL line is flushed first.
[[noreturn]] void give_up(const std::string& why) {
  std::printf("FAIL %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

// A missing or unreadable file gives an empty string rather than an error. For example, no
// opened.txt in the scratch folder makes the link check fail instead of stopping the run.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives the first visible toplevel for which pred holds, or null. g_list_free releases only the
// list, not the windows in it.
GtkWindow* find_toplevel(bool (*pred)(GtkWindow*)) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = all; it && !found; it = it->next) {
    auto* w = GTK_WINDOW(it->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && pred(w)) found = w;
  }
  g_list_free(all);
  return found;
}

// Matches the exact title and excludes dialogs, so a dialog carrying the same title is never taken
// for the main window.
bool is_main_window(GtkWindow* w) {
  const char* title = gtk_window_get_title(w);
  return title && std::string_view(title) == "VelcorPDF \u2014 OCR Extract & Rename" && !GTK_IS_DIALOG(w);
}
bool is_chooser(GtkWindow* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); }
bool is_message_box(GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); }

// ---- file dialogs -----------------------------------------------------------------

bool filter_passes(GtkFileFilter* filter, const char* name) {
  // Only the display name is filled in, so the filter can only be judged by name patterns. A
  // MIME-type rule would see nothing here.
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info);
}

// Polled every 150 ms from the setup hook. While no file chooser is visible it keeps waiting. Each
// open chooser uses up one entry of accept_dialog (accept, cancel, cancel), matching the page's
// pick_files, pick_folder and plugin:dialog|open calls in that order.
gboolean answer_dialog(gpointer) {
  GtkWindow* dialog = find_toplevel(is_chooser);
  if (!dialog || smoke.accept_dialog.empty()) return G_SOURCE_CONTINUE;
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  const bool accept = smoke.accept_dialog.front();
  // The accept branch can run on several ticks while the folder loads. The static flag makes the
  // filter and multiple-selection checks run only on the first of those ticks.
  static bool filter_checked = false;
  if (accept && !filter_checked) {
    // The first dialog is pick_files: check its filter once.
    filter_checked = true;
    GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
    check(filter && std::string_view(gtk_file_filter_get_name(filter)) == "PDF Files", "file dialog filter is \"PDF Files\"");
    check(filter && filter_passes(filter, "a.pdf") && filter_passes(filter, "B.PDF") && filter_passes(filter, "c.Pdf") &&
              !filter_passes(filter, "d.txt") && !filter_passes(filter, "pdf"),
          "the filter takes .pdf in any letter case and nothing else");
    check(gtk_file_chooser_get_select_multiple(chooser), "pick_files allows several files");
  }
  if (accept) {
    // Then choose the scratch PDF.
    gtk_file_chooser_select_filename(chooser, smoke.pdf_path.c_str());
    // The returned filename is a new allocation owned by the caller, hence the g_free. A null
    // answer counts as not selected yet.
    char* now = gtk_file_chooser_get_filename(chooser);
    const bool selected = now && smoke.pdf_path == now;
    g_free(now);
    if (!selected) return G_SOURCE_CONTINUE;  // the folder is still loading
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  } else {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  }
  // An entry is removed only after a response has been sent, so a tick that returned early retries
  // the same dialog.
  smoke.accept_dialog.pop_front();
  // After the third dialog the deque is empty and the source removes itself. Any later chooser
  // would go unanswered.
  return smoke.accept_dialog.empty() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// ---- the page script ----------------------------------------------------------------

constexpr const char* kPageScript = R"js(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const out = {};
out.href = location.href;
out.secure = window.isSecureContext;
out.page = await (await fetch('/index.html')).text();
out.missing = (await fetch('/no/such/file.js')).status;
out.appScriptLoaded = document.querySelector('script[type="module"]').src === 'app://localhost' + appUrl &&
  (await import(appUrl).then(() => true, () => false));

const core = await import(coreUrl);
const ev = await import(eventUrl);
const bundle = await import(bundleUrl);
out.bundleShared = bundle.core.invoke === core.invoke && bundle.event.listen === ev.listen;

const failure = async (p) => { try { await p; return 'resolved'; } catch (e) { return typeof e === 'string' ? e : 'not a text: ' + e; } };
out.similarity = await core.invoke('levenshtein_similarity', { a: 'kitten', b: 'kitten' });
out.refused = await failure(core.invoke('levenshtein_similarity', { a: 1, b: 'x' }));
out.unknown = await failure(core.invoke('Read_File', {}));
out.fsRemove = await failure(core.invoke('plugin:fs|remove', { path: '/tmp/x' }));
out.fsRead = await failure(core.invoke('plugin:fs|read_file', { path: '/etc/hostname' }));
out.shell = await failure(core.invoke('plugin:shell|open', { path: 'https://example.com' }));
out.windowTitle = await failure(core.invoke('plugin:window|title', {}));
out.openerScope = await failure(core.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }));

let t;
let resolveEvent;
const first = new Promise((r) => (resolveEvent = r));
let calls = 0;
const unlisten = await ev.listen('smoke-event', (e) => { calls++; resolveEvent(e); });
out.emitted = await core.invoke('smoke_emit', { event: 'smoke-event', payload: { n: 7, path: '/tmp/ä.pdf' } });
out.event = await Promise.race([first, sleep(5000).then(() => 'no event')]);
unlisten();
out.unlistenTwice = await failure(Promise.resolve().then(() => unlisten()));
await core.invoke('smoke_emit', { event: 'smoke-event', payload: 2 });
await sleep(300);
out.callsAfterUnlisten = calls;

// Raw bodies on the transport: refused, never a crash or a stalled window.
const post = async (cmd, body) => {
  const response = await fetch('app://localhost/__ipc/' + cmd, { method: 'POST', body });
  return { status: response.status, value: await response.json() };
};
out.notJson = await post('levenshtein_similarity', 'not json');
out.nulBody = await post('levenshtein_similarity', '{"a":"x","b":"x"}\u0000junk');
const deep = '{"cache":' + '['.repeat(200000) + ']'.repeat(200000) + '}';
const hugeText = '{"x":"' + 'y'.repeat(8 * 1024 * 1024) + '","a":"k","b":"k"}';
const inFlight = Promise.all([post('write_field_cache', deep), post('levenshtein_similarity', hugeText)]);
t = performance.now();
out.whileBig = await core.invoke('levenshtein_similarity', { a: 'x', b: 'x' });
out.whileBigMs = Math.round(performance.now() - t);
[out.deepBody, out.hugeBody] = await inFlight;

t = performance.now();
const big = await core.invoke('smoke_big', {});
out.bigMs = Math.round(performance.now() - t);
out.bigLength = big.length;
out.bigLast = big[big.length - 1];

out.picked = await core.invoke('pick_files', {});
out.folder = await core.invoke('pick_folder', {});
out.dialogOpen = await core.invoke('plugin:dialog|open', { multiple: true });

const link = document.createElement('a');
link.href = 'https://example.invalid/velcor-smoke';
link.target = '_blank';
link.textContent = 'external';
document.body.appendChild(link);
link.click();
const plain = document.createElement('a');
plain.href = 'https://example.invalid/plain';
document.body.appendChild(plain);
plain.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true }));
await sleep(500);

location.href = 'file:///etc/hostname';
await sleep(300);
location.href = 'https://example.invalid/';
await sleep(300);
window.open('https://example.invalid/popup');
await sleep(300);
out.hrefAfterNavigation = location.href;

t = performance.now();
alert('VelcorPDF smoke test: this box must not block the page');
out.alertMs = performance.now() - t;
return JSON.stringify(out);
)js";

void on_script_done(GObject* view, GAsyncResult* result, gpointer);

// Finds the app's own module script in the built index.html, then the core-, event- and
// full-bundle chunks in dist/assets. The bundle is any index- chunk other than the app script.
// These paths go to the page script as its appUrl, coreUrl, eventUrl and bundleUrl arguments.
void run_page_script(WebKitWebView* view) {
  const fs::path dist = VELCOR_DIST_DIR;
  // The path runs from "/assets/index-" to the next double quote. For example,
  // src="/assets/index-x.js" gives "/assets/index-x.js". If the marker is absent the result is
  // empty, and the page's appScriptLoaded check then fails.
  const std::string app_src = [&] {
    const std::string page = read_all(dist / "index.html");
    const auto at = page.find("/assets/index-");
    return at == std::string::npos ? std::string() : page.substr(at, page.find('"', at) - at);
  }();
  std::string core, event, bundle;
  for (const auto& entry : fs::directory_iterator(dist / "assets")) {
    const std::string name = entry.path().filename().string();
    const std::string url = "/assets/" + name;
    if (!name.ends_with(".js")) continue;
    if (name.starts_with("core-")) core = url;
    if (name.starts_with("event-")) event = url;
    if (name.starts_with("index-") && url != app_src) bundle = url;
  }
  if (core.empty() || event.empty() || bundle.empty()) give_up("framework modules not found in dist/assets");
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "appUrl", g_variant_new_string(app_src.c_str()));
  g_variant_builder_add(&args, "{sv}", "coreUrl", g_variant_new_string(core.c_str()));
  g_variant_builder_add(&args, "{sv}", "eventUrl", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&args, "{sv}", "bundleUrl", g_variant_new_string(bundle.c_str()));
  // kPageScript becomes the body of an async function, which is why its top-level await and return
  // work. The -1 length means a nul-terminated string. The JSON text the script returns arrives in
  // on_script_done.
  webkit_web_view_call_async_javascript_function(view, kPageScript, -1, g_variant_builder_end(&args), nullptr, nullptr,
                                                 nullptr, on_script_done, nullptr);
}

// The script must run only once, on the first finished load. The page's own navigation attempts
// could fire later loads, and a second run would repeat the dialogs and the drop.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  static bool started = false;
  if (event != WEBKIT_LOAD_FINISHED || started) return;
  started = true;
  run_page_script(view);
}

// ---- after the script ---------------------------------------------------------------------

void spin(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Runs the main loop until `done` holds or 30 s have passed (a loaded machine
// is slow to answer); gives whether it holds.
template <typename Condition>
bool spin_until(Condition done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The condition is tested once more after the deadline, so a state reached in the last iteration
  // still counts.
  return done();
}

// The window manager applies resize requests later, so each size is polled for up to 30 s. Asking
// for 400x300 must settle at the 800x600 minimum, and 1500x1100 must be granted. The final restore
// to 1280x860 is not checked, but the drop in start_drop aims at about (640, 430), the centre of
// that size.
void check_window(GtkWindow* window) {
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  check(w == 1280 && h == 860, "window opens at 1280x860 (got " + std::to_string(w) + "x" + std::to_string(h) + ")");
  check(gtk_window_get_resizable(window), "window is resizable");
  GdkPixbuf* icon = gtk_window_get_icon(window);
  check(icon && gdk_pixbuf_get_width(icon) == 32 && gdk_pixbuf_get_height(icon) == 32 && gdk_pixbuf_get_has_alpha(icon),
        "window icon is the 32x32 RGBA icon");
  // Each poll writes the current size into w and h, so a failure message shows the last size seen,
  // not the requested one.
  const auto sized = [&](int want_w, int want_h) {
    return spin_until([&] {
      gtk_window_get_size(window, &w, &h);
      return w == want_w && h == want_h;
    });
  };
  gtk_window_resize(window, 400, 300);
  bool ok = sized(800, 600);
  check(ok, "window cannot shrink below 800x600 (got " + std::to_string(w) + "x" + std::to_string(h) + ")");
  gtk_window_resize(window, 1500, 1100);
  ok = sized(1500, 1100);
  check(ok, "window has no maximum size (got " + std::to_string(w) + "x" + std::to_string(h) + ")");
  gtk_window_resize(window, 1280, 860);
  sized(1280, 860);
}

// ---- a file dropped onto the window ----------------------------------------------------

bool drop_arrived = false;

// Hands the target one URI as text/uri-list. The array ends with a null entry, as
// gtk_selection_data_set_uris expects.
void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  const gchar* uris[] = {"file:///etc/hostname", nullptr};
  gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
}

// Notes only that a drop reached the view. FALSE lets the web view's own handler take the drop.
gboolean on_view_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer) {
  drop_arrived = true;
  return FALSE;  // the web view handles it as it would for the user
}

// Looked at every 100 ms: once the drop has come (or a minute has passed), a
// moment for a navigation it might start, then the checks.
gboolean finish_drop(gpointer window) {
  // The static deadline is set on the first call, so the minute counts from the first 100 ms tick
  // after start_drop.
  static const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  if (!drop_arrived && std::chrono::steady_clock::now() < give_up_at) return G_SOURCE_CONTINUE;
  // One second for any navigation the drop might start, so the URI check that follows would see
  // it.
  spin(1000);
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
  check(drop_arrived, "a file was dropped onto the web view");
  const char* uri = webkit_web_view_get_uri(view);
  check(uri && std::string_view(uri) == "app://localhost/index.html",
        std::string("a dropped file does not navigate the page away (now ") + (uri ? uri : "none") + ")");
  // This is the only path that ends the run successfully. Any failed check before it, whether from
  // the script results, the window or the drop, ends the run here with exit code 1.
  if (smoke.failures) give_up(std::to_string(smoke.failures) + " check(s) failed");
  std::printf("SMOKE PASSED\n");
  std::fflush(stdout);
  gtk_window_close(GTK_WINDOW(window));  // the process must now end with exit code 0
  return G_SOURCE_REMOVE;
}

// drag_begun and drag_context are set by on_drag_begin; drag_over_view is set by
// on_view_drag_motion. start_drop's pointer loops poll them.
bool drag_begun = false;
bool drag_over_view = false;
GdkDragContext* drag_context = nullptr;

// The context is kept so that drop_accepted can ask for the action the target has chosen so far.
void on_drag_begin(GtkWidget*, GdkDragContext* context, gpointer) {
  drag_begun = true;
  drag_context = context;
}

// The web view answers a drag's motion only once its page has: a button let
// go before that answer is a drag the target never took, and GTK drops nothing.
bool drop_accepted() { return drag_context && gdk_drag_context_get_selected_action(drag_context) != 0; }

// Records that the drag has reached the view, one of the two conditions for letting go.
gboolean on_view_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer) {
  drag_over_view = true;
  return FALSE;  // the web view goes on as for the user
}

// One xdotool command, waited for.
void pointer(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  std::vector<gchar*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    give_up(std::string("xdotool: ") + (error ? error->message : "?"));
  }
}

// A second window of the harness offers a file; the pointer drags it onto the
// app, each step once GTK has seen the one before (a loaded machine is slow).
void start_drop(GtkWindow* window) {
  // The source window at (1350, 50) with a 200x200 default size puts its centre at (1450, 150).
  // That is where the pointer presses.
  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(source), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(source), 200, 200);
  gtk_window_move(GTK_WINDOW(source), 1350, 50);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source), box);
  GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  // Button 1 starts a copy drag offering the single text/uri-list target. on_drag_data_get fills
  // the target in.
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_drag_begin), nullptr);
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_view_drag_drop), nullptr);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_view_drag_motion), nullptr);
  gtk_widget_show_all(source);
  // Pointer events sent before the window and its event box are mapped would land on nothing.
  spin_until([source, box] { return gtk_widget_get_mapped(source) && gtk_widget_get_mapped(box); });
  spin(200);
  pointer({"mousemove", "1450", "150"});
  spin(200);
  pointer({"mousedown", "1"});
  // Moves past the drag threshold until the drag has begun, then over the
  // web view until it has seen the drag and taken it, then lets go.
  for (int i = 0; !drag_begun && i < 300; ++i) {
    pointer({"mousemove", std::to_string(1440 - 3 * (i % 10)), std::to_string(160 + 2 * (i % 10))});
    spin(100);
  }
  // Skipped when no drag began. Otherwise up to 600 moves, about 60 s, jiggling in a 5 px square
  // near (640, 430) so motion events keep coming until the view has seen the drag and chosen an
  // action.
  for (int i = 0; drag_begun && !(drag_over_view && drop_accepted()) && i < 600; ++i) {
    pointer({"mousemove", std::to_string(640 + i % 5), std::to_string(430 + i % 5)});
    spin(100);
  }
  // The button is released even if either loop ran out. finish_drop then reports what did or did
  // not arrive.
  pointer({"mouseup", "1"});
  // finish_drop is polled every 100 ms with the main window as its data, until it removes itself.
  g_timeout_add(100, finish_drop, window);
}

// Turns the script's JSON text into an object and checks every field against what the program and
// the harness should give. It then checks the alert box, takes the screenshot, checks the window's
// sizing and starts the drag-and-drop step.
void on_script_done(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!value) give_up(std::string("page script failed: ") + (error ? error->message : "?"));
  char* text = jsc_value_to_string(value);
  Json out = Json::parse(text, nullptr, false);
  g_free(text);
  g_object_unref(value);
  // Text that does not parse to an object, including a parse failure, ends the run here. This
  // comes before any field is read.
  if (!out.is_object()) give_up("page script gave no object");

  const std::string table_page = read_all(fs::path(VELCOR_DIST_DIR) / "index.html");
  check(out["href"] == "app://localhost/index.html", "start page is app://localhost/index.html");
  check(out["secure"] == true, "the app scheme is a secure context");
  check(out["page"] == table_page, "the start page is the table's /index.html, byte for byte");
  check(out["missing"] == 404, "a path not in the table answers 404");
  check(out["appScriptLoaded"] == true, "the page loaded its module script from the table");
  check(out["bundleShared"] == true, "the full bundle offers the core and event modules' functions");
  check(out["similarity"] == 1.0, "command round trip: levenshtein_similarity answers 1");
  check(out["refused"].get<std::string>().starts_with("invalid args `a` for command `levenshtein_similarity`"),
        "a refused argument rejects with the bridge's text: " + out["refused"].dump());
  check(out["unknown"] == "Command Read_File not found", "unknown command: " + out["unknown"].dump());
  check(out["fsRemove"].get<std::string>().find("not allowed") != std::string::npos,
        "ungranted plugin:fs|remove is refused by the permission check: " + out["fsRemove"].dump());
  check(out["fsRead"].get<std::string>().starts_with("forbidden path"),
        "granted plugin:fs|read_file is refused by the fs scope: " + out["fsRead"].dump());
  check(out["shell"].get<std::string>().find("not allowed") != std::string::npos,
        "no shell command is granted: " + out["shell"].dump());
  check(out["windowTitle"].get<std::string>().find("not provided") != std::string::npos,
        "a granted key this layer lacks answers a clear rejection: " + out["windowTitle"].dump());
  check(out["openerScope"] == "Not allowed to open url file:///etc/passwd", "open_url keeps to its URL scope");
  check(out["emitted"] == Json{{"main", true}, {"other", false}}, "emit reaches window main only: " + out["emitted"].dump());
  check(out["event"]["event"] == "smoke-event" && out["event"]["payload"] == Json::parse(R"({"n":7,"path":"/tmp/ä.pdf"})"),
        "event delivered from another thread: " + out["event"].dump());
  check(out["callsAfterUnlisten"] == 1, "no delivery after unlisten");
  check(out["unlistenTwice"] == "resolved", "a second unlisten is harmless: " + out["unlistenTwice"].dump());
  // A raw-body refusal means HTTP status 400 with a string answer that starts with the given text.
  auto refused_with = [&out](const char* key, std::string_view start) {
    const Json& r = out[key];
    return r["status"] == 400 && r["value"].is_string() && r["value"].get<std::string>().starts_with(start);
  };
  check(refused_with("notJson", "command arguments are not JSON"), "a body that is not JSON: " + out["notJson"].dump());
  check(refused_with("nulBody", "command arguments are not JSON: a NUL byte"), "a body with a NUL: " + out["nulBody"].dump());
  // Only the first 200 characters of the answer's dump go into the check line, to keep the output
  // short.
  check(refused_with("deepBody", "command arguments are not JSON: objects and arrays nest deeper"),
        "a 200,000-level body is refused: " + out["deepBody"].dump().substr(0, 200));
  check(out["hugeBody"]["status"] == 200 && out["hugeBody"]["value"] == 1.0, "an 8 MB body is read and answered");
  // The page's engine carries the bodies over first: the bound only catches a window that stalls.
  check(out["whileBig"] == 1.0 && out["whileBigMs"].get<int>() < 10000,
        "calls go on while large bodies are read (" + out["whileBigMs"].dump() + " ms)");
  // main builds 10,000,000 values and forces the last one to 255. The pattern alone would give 187
  // there, since 9,999,999 mod 156 is 87. So 255 at the end shows the tail of the answer arrived.
  check(out["bigLength"] == 10'000'000 && out["bigLast"] == 255, "a 40 MB answer arrives whole");
  std::printf("transport: 40 MB answer (10,000,000 byte values) resolved in %d ms\n", out["bigMs"].get<int>());
  check(out["picked"] == Json::array({smoke.pdf_path}), "pick_files answers the chosen path: " + out["picked"].dump());
  check(out["folder"].is_null(), "a cancelled pick_folder answers null");
  check(out["dialogOpen"].is_null(), "a cancelled dialog open answers null");
  check(out["hrefAfterNavigation"] == "app://localhost/index.html", "file:, remote pages and popups never replace the app");
  // A blocking alert would never return (the box stays open until after the script):
  // the bound only has to hold on a loaded machine.
  check(out["alertMs"].get<double>() < 30000, "alert does not block the page script (" + out["alertMs"].dump() + " ms)");

  // opened.txt must name both link targets. A missing file reads as empty, so the check fails
  // instead of stopping the run.
  const std::string opened = read_all(fs::path(smoke.scratch) / "opened.txt");
  check(opened.find("https://example.invalid/velcor-smoke") != std::string::npos &&
            opened.find("https://example.invalid/plain") != std::string::npos,
        "target _blank and Ctrl-click links go to the system's handler: " + Json(opened).dump());

  // The alert box is still open at this point. It is looked for for up to 30 s, stays open through
  // the screenshot, and is dismissed only afterwards.
  spin_until([] { return find_toplevel(is_message_box) != nullptr; });
  GtkWindow* box = find_toplevel(is_message_box);
  check(box != nullptr, "alert shows a native message box");
  if (box) {
    gchar* text = nullptr;
    g_object_get(box, "text", &text, nullptr);
    check(text && std::string_view(text) == "VelcorPDF smoke test: this box must not block the page",
          "the message box shows the alert's text");
    g_free(text);
  }
  const std::string shot = smoke.shot_dir + "/gui-smoke.png";
  // ImageMagick's import grabs the whole root window, so the shot shows the app window together
  // with the alert box.
  const std::string cmd = "import -window root '" + shot + "'";
  int status = 0;
  check(g_spawn_command_line_sync(cmd.c_str(), nullptr, nullptr, &status, nullptr) && status == 0,
        "screenshot saved to " + shot);
  if (box) gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);

  GtkWindow* window = find_toplevel(is_main_window);
  check(window != nullptr, "window titled \"VelcorPDF \u2014 OCR Extract & Rename\"");
  if (!window) give_up("no main window");
  check_window(window);

  start_drop(window);
}

// Polled every 50 ms until the main window exists. It then hooks load-changed on the window's web
// view and removes itself. The run is stopped if the window's child is not a web view.
gboolean watch_for_window(gpointer) {
  GtkWindow* window = find_toplevel(is_main_window);
  if (!window) return G_SOURCE_CONTINUE;
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
  if (!WEBKIT_IS_WEB_VIEW(view)) give_up("the window holds no web view");
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  return G_SOURCE_REMOVE;
}

// The overall cap of 480 s. give_up never returns, so no return value is needed.
gboolean time_out(gpointer) { give_up("timed out"); }

// The harness's own commands, in front of the program's handler.
velcor::InvokeHandler with_smoke_commands(velcor::InvokeHandler inner) {
  return [inner](velcor::Invocation call) {
    if (call.command == "smoke_emit") {
      // The call is moved into the thread because the handler returns at once. The reply reports
      // which of the windows "main" and "other" the emit reached; the page expects only main.
      std::thread([call = std::move(call)]() mutable {
        const Json& args = std::get<Json>(call.payload);
        const bool main = smoke.host->emit("main", args["event"].get<std::string>(), args["payload"]);
        const bool other = smoke.host->emit("other", args["event"].get<std::string>(), args["payload"]);
        call.responder.resolve_json(Json{{"main", main}, {"other", other}}.dump());
      }).detach();
      return true;
    }
    if (call.command == "smoke_big") {
      // Resolves with the prebuilt JSON text, so the page's timing covers the transport and not
      // the building of the text.
      std::thread([call = std::move(call)]() mutable { call.responder.resolve_json(smoke.big); }).detach();
      return true;
    }
    return inner(std::move(call));
  };
}

}  // namespace

// The scratch PDF has a space in its name and an upper-case .PDF extension, so pick_files
// exercises the filter's letter-case rule. The big answer is 10,000,000 three-digit numbers (100
// to 255), 9,999,999 commas and two brackets: 40,000,001 bytes, inside the 40,000,010 reserved.
int main(int argc, char** argv) {
  if (argc < 3) give_up("usage: velcor_gui_smoke SHOT_DIR SCRATCH_DIR");
  smoke.shot_dir = argv[1];
  smoke.scratch = argv[2];
  smoke.pdf_path = smoke.scratch + "/Sample Order.PDF";
  std::ofstream(smoke.pdf_path) << "%PDF-1.4\n%%EOF\n";
  smoke.big.reserve(40'000'010);
  smoke.big = "[";
  for (int i = 0; i < 10'000'000; ++i) {
    if (i) smoke.big += ',';
    smoke.big += std::to_string(i < 9'999'999 ? 100 + i % 156 : 255);
  }
  smoke.big += ']';
  std::printf("big answer: %zu bytes of JSON text\n", smoke.big.size());

  // Wraps the platform's build step to put the smoke commands in front of the invoke handler, and
  // to add a setup hook. That hook stores the host and starts the window watch, the dialog
  // answerer and the overall timeout, then runs the program's own setup.
  velcor::Framework framework = velcor::gtk::framework();
  auto build = framework.build;
  framework.build = [build](velcor::AppBuilder builder, velcor::ApplicationContext context) {
    builder.invoke_handler = with_smoke_commands(std::move(builder.invoke_handler));
    auto setup = builder.setup;
    builder.setup = [setup](const velcor::AppHandle& app) {
      smoke.host = app.host;
      g_timeout_add(50, watch_for_window, nullptr);
      g_timeout_add(150, answer_dialog, nullptr);
      g_timeout_add_seconds(480, time_out, nullptr);  // a hang, not a slow machine
      return setup(app);
    };
    return build(std::move(builder), std::move(context));
  };
  velcor::run_application(framework);
}
