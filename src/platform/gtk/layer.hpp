#pragma once
// The window layer over GTK 3 and WebKitGTK: window "main", the app scheme that
// serves the embedded front-end and carries command calls, events and plugins.
// Its files, one concern each: scheme.cpp (the app scheme and its assets),
// transport.cpp (command calls and held answers), page_life.cpp (losses,
// reloads, announcements, the page's files), window.cpp (the window and the
// application), plugins.cpp, dialogs.cpp, memory_pressure.cpp, test_seams.cpp.

#include "lib/announcements.hpp"
#include "lib/bridge.hpp"
#include "lib/context.hpp"
#include "lib/held_answers.hpp"
#include "lib/page_loss.hpp"
#include "lib/startup.hpp"
#include "platform/core/loopback_port.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velcor::gtk {

inline constexpr std::string_view kAppOrigin = "app://localhost";
// Command calls are POSTs to this path of the app scheme; GETs are always assets.
inline constexpr std::string_view kIpcPath = "/__ipc/";
// A large answer of bytes is held and fetched in slices from kHeldBytesPath (lib/held_answers.hpp).

struct Layer;

// A plugin's commands; false when it has no command of that name.
using PluginHandler = bool (*)(Layer& layer, std::string_view command, Invocation& call);

struct Plugin {
  std::string_view name;
  PluginHandler handle = nullptr;  // null: the plugin answers no command here
  std::string_view page_script;    // injected at document start; may be empty
};

struct WindowState {
  std::string label = "main";
  std::atomic<bool> open{false};  // read from any thread
  // Main thread only from here on.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> listeners;  // event -> handler ids
};

// The page's process and the memory group it was last seen in, with that
// group's count of kills for memory when it was first seen there.
struct WebProcessSeen {
  int pid = 0;
  std::string events_file;
  std::optional<std::uint64_t> kills_at_sight;
};

struct Layer {
  AppBuilder builder;
  ApplicationContext context;
  std::vector<Plugin> plugins;  // the core's own, then the registered ones in order
  bool open_links = false;
  std::string start_url;
  std::string page_origin;  // the origin whose pages count as the app's own
  std::shared_ptr<WindowState> window = std::make_shared<WindowState>();
  std::shared_ptr<AppHost> host;
  // Only when WebKit's driver launched the program: a test's session may drive the window.
  bool automation = false;
  std::vector<std::string> loads_seen;  // every resource the view asked for, in order; main thread
  // Answers of bytes waiting for the page to fetch their slices, on the app
  // scheme or the loopback port; any thread.
  std::shared_ptr<HeldAnswers> held = std::make_shared<HeldAnswers>();
  // What went to the page as answers to its calls, for a test to count; main thread.
  std::uint64_t sent_bytes = 0;  // whole answers of bytes (held slices: held->sent_bytes())
  std::uint64_t sent_json = 0;   // JSON answers' text
  // The same slices on a loopback port, under a secret path: the network
  // process reads them in larger pieces than a scheme answer. The page is
  // told of it once no proxy stands between them; empty until then, or without it.
  std::unique_ptr<platform::LoopbackPort> port;  // for the life of the program
  std::string held_bytes_url;  // "http://127.0.0.1:PORT/SECRET/__bytes/"
  // The page's process and what belonged to it; main thread.
  std::uint64_t page_generation = 0;  // counts the pages lost or left; a call of an earlier page is refused
  PageLosses page_losses;
  PageFiles page_files;  // the files whose cards the showing page holds
  PageFiles lost_files_untold;  // of losses whose message the user has not closed yet
  WebProcessSeen web_process;
  // What the native side announced, until a page has taken it.
  Announcements announcements;
  // The page learns at its start whether a folder watch runs: this script is
  // replaced before each load of the page.
  WebKitUserContentManager* content = nullptr;
  WebKitUserScript* watch_script = nullptr;
};

// Under automation, the app scheme also answers this path with the loads seen so far (a JSON array).
inline constexpr std::string_view kAutomationLoadsPath = "/__automation/loads";
// And this one with the announcements kept for the page: [{event, handed, payload}].
inline constexpr std::string_view kAutomationKeptPath = "/__automation/kept";
// And this one with what went to the page as answers so far: {"bytes": N, "json": N}.
inline constexpr std::string_view kAutomationBytesPath = "/__automation/bytes";

// Builds the application; running it opens window "main" and returns 0 once it is closed.
std::expected<RunApplication, std::string> build_application(AppBuilder builder, ApplicationContext context,
                                                             bool automation = false);

// Whether WebKit's driver started the program: it is the parent process, it passes
// `--automation` (given by the test's session) and sets the inspector address it
// connects to. Nothing else opens the window to automation.
bool automation_requested(int argc, char** argv);

// The start-up hooks of the real program.
Framework framework(bool automation = false);

// ---- used between the layer's files -------------------------------------------

// The plugins this layer knows, by name; null for an unknown name.
const Plugin* find_plugin(std::string_view name);
// The core's own plugin that every application has (events).
const Plugin& core_event_plugin();

// Delivers an event to the page listeners of the window; main thread only.
void deliver_event(Layer& layer, std::string_view label, std::string_view event, const Json& payload);

// The page's listener `id` of `event` came: it is handed what was announced and
// not yet handed to this page; main thread only.
void page_listens(Layer& layer, std::string_view event, std::uint32_t id);

// The page cleared the cards of these files: none of them is lost with it.
void note_page_cleared(Layer& layer, const Json& paths);

// The events by which the page tells the window itself that it cleared cards
// (a list of paths) and that the user closed the message of a loss.
inline constexpr std::string_view kPageClearedEvent = "velcor:page-cleared";
inline constexpr std::string_view kLossMessageClosedEvent = "velcor:loss-message-closed";

// Whether `url` belongs to the app's own pages.
bool is_own_url(const Layer& layer, std::string_view url);

// Handles one "plugin:NAME|COMMAND" call after the permission check.
void handle_plugin_call(Layer& layer, Invocation call, bool local_origin);

std::string not_provided_text(std::string_view key);

// The page glue of the transport (window.__VELCOR_IPC__), injected before any plugin script:
// frontend/src/bridge/transport.js, embedded by the build.
extern const std::string_view kTransportScript;

}  // namespace velcor::gtk
