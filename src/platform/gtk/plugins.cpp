// The framework's plugins: the core's event commands, then dialog, fs, shell,
// notification, os and opener. Every plugin call has passed the permission check.

#include "lib/json.hpp"
#include "lib/text.hpp"
#include "platform/gtk/dialogs.hpp"
#include "platform/gtk/glib_handles.hpp"
#include "platform/gtk/layer.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <memory>

namespace velcor::gtk {

namespace {

// Rejects the call and returns true, so a handler can `return reject(...)`: the command counts as
// handled, and handle_plugin_call does not add its own "not provided" rejection.
bool reject(Invocation& call, std::string_view text) {
  call.responder.reject(text);
  return true;
}

// Arguments that are not a JSON object (an array, null, a number) read as an empty object, so
// every later find or value lookup finds nothing. The static empty object outlives every call, so
// the returned reference stays valid.
const Json& args_of(const Invocation& call) {
  static const Json empty = Json::object();
  const Json& args = std::get<Json>(call.payload);
  return args.is_object() ? args : empty;
}

// A missing key and a value of another type both give nullopt. For example, {"title": 5} yields
// nullopt, and the caller falls back to its default.
std::optional<std::string> optional_string(const Json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a real JSON true counts; "true" as a string, or 1, reads as false.
bool flag(const Json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// ---- event (the core's own) -------------------------------------------------

bool valid_event_name(std::string_view name) {
  // Checked first because all_of over an empty range is true.
  if (name.empty()) return false;
  // The cast to unsigned char keeps std::isalnum defined for bytes above 127. "file-drop" passes;
  // "my event" fails on the space.
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// An error from read_text passes through unchanged. A bad name is quoted as compact JSON, so
// quotes and control characters show escaped in the message.
std::expected<std::string, std::string> read_event_name(const Invocation& call) {
  auto name = read_text(call, "event");
  if (!name) return name;
  if (!valid_event_name(*name)) {
    return std::unexpected("invalid event name " + to_compact_json(Json(*name)) +
                           ": only letters, digits, '-', '/', ':' and '_' are allowed");
  }
  return name;
}

// Accepts only JSON numbers held as unsigned integers that fit in 32 bits: -1, 1.5, "3" and
// 4294967296 are all rejected. Because the range is checked first, the cast on the last line never
// truncates.
std::expected<std::uint32_t, std::string> read_handler_id(const Invocation& call, std::string_view key) {
  auto value = read_any(call, key);
  if (!value) return std::unexpected(value.error());
  if (!value->is_number_unsigned() || value->get<std::uint64_t>() > UINT32_MAX) {
    return std::unexpected("invalid args `" + std::string(key) + "` for command `" + call.command +
                           "`: expected a handler id");
  }
  return static_cast<std::uint32_t>(value->get<std::uint64_t>());
}

// The label an emit_to call aims at: a label text, or an object with a `label`.
std::optional<std::string> target_label(const Json& target) {
  if (target.is_string()) return target.get<std::string>();
  if (target.is_object()) return optional_string(target, "label");
  return std::nullopt;
}

// Handles the core's event commands for the layer's one window. It returns false for any other
// command, which handle_plugin_call reports as not provided.
bool event_plugin(Layer& layer, std::string_view command, Invocation& call) {
  if (command == "listen") {
    auto name = read_event_name(call);
    if (!name) return reject(call, name.error());
    auto id = read_handler_id(call, "handler");
    if (!id) return reject(call, id.error());
    // operator[] creates an empty id list the first time a name is heard.
    auto& ids = layer.window->listeners[*name];
    // A repeated listen with the same id adds nothing, so that handler is delivered each event
    // once.
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
    // The id's decimal text is valid JSON number text, so the page gets the id back as a number.
    call.responder.resolve_json(std::to_string(*id));
    page_listens(layer, *name, *id);
    return true;
  }
  // An unknown name or id is not an error; unlisten still resolves null.
  if (command == "unlisten") {
    auto name = read_event_name(call);
    if (!name) return reject(call, name.error());
    auto id = read_handler_id(call, "eventId");
    if (!id) return reject(call, id.error());
    if (auto it = layer.window->listeners.find(*name); it != layer.window->listeners.end()) {
      std::erase(it->second, *id);
      // A name whose last id is removed leaves the map, so every entry in listeners holds at least
      // one id.
      if (it->second.empty()) layer.window->listeners.erase(it);
    }
    call.responder.resolve_json("null");
    return true;
  }
  if (command == "emit" || command == "emit_to") {
    auto name = read_event_name(call);
    if (!name) return reject(call, name.error());
    const Json& args = args_of(call);
    // A missing payload becomes JSON null.
    const Json payload = args.value("payload", Json());
    // The page telling the window itself of the cards it cleared, or of the loss message closed.
    if (command == "emit" && (*name == kPageClearedEvent || *name == kLossMessageClosedEvent)) {
      // Only calls carrying this window's label act. Calls from other views carry an empty label,
      // set in dispatch_call, and are resolved without effect.
      if (call.window.label == layer.window->label) {
        if (*name == kPageClearedEvent) note_page_cleared(layer, payload);
        else layer.lost_files_untold = PageFiles{};
      }
      call.responder.resolve_json("null");
      return true;
    }
    // Plain emit aims at this window's own label.
    std::string label = layer.window->label;
    if (command == "emit_to") {
      auto target = target_label(args.value("target", Json()));
      // A target that is neither a string nor an object with a string `label` is rejected.
      if (!target) return reject(call, "invalid args `target` for command `" + call.command + "`");
      label = *target;
    }
    // Every window, and with one window that is "main".
    if (label == layer.window->label) deliver_event(layer, label, *name, payload);
    call.responder.resolve_json("null");
    return true;
  }
  return false;
}

// ---- dialog -------------------------------------------------------------------

MessageKind message_kind(const Json& args) {
  // A missing or unknown kind gives info.
  const std::string kind = optional_string(args, "kind").value_or("info");
  if (kind == "warning") return MessageKind::warning;
  if (kind == "error") return MessageKind::error;
  return MessageKind::info;
}

// A missing or non-array `filters` gives no filters. Non-object entries are skipped, a filter
// without a name gets "", and non-string extensions are dropped.
std::vector<FileFilter> read_filters(const Json& args) {
  std::vector<FileFilter> filters;
  auto it = args.find("filters");
  if (it == args.end() || !it->is_array()) return filters;
  for (const Json& f : *it) {
    if (!f.is_object()) continue;
    FileFilter filter{optional_string(f, "name").value_or(""), {}};
    if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array()) {
      for (const Json& e : *ext) {
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      }
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

bool dialog_plugin(Layer& layer, std::string_view command, Invocation& call) {
  if (command == "message") {
    auto message = read_text(call, "message");
    if (!message) return reject(call, message.error());
    const Json& args = args_of(call);
    // Without a title, the product name from the settings is used.
    const std::string title = optional_string(args, "title").value_or(layer.context.settings.product_name);
    // The responder moves into a shared_ptr so the completion callback owns it after `call` is
    // gone; it resolves "true" once the message is dismissed.
    auto responder = std::make_shared<Responder>(std::move(call.responder));
    // The message gets the window as parent only while that window is open; otherwise it shows
    // without a parent.
    show_message(layer.window->open ? layer.window->window : nullptr, title, *message, message_kind(args),
                 optional_string(args, "okLabel"), [responder] { responder->resolve_json("true"); });
    return true;
  }
  if (command == "open") {
    const Json& args = args_of(call);
    ChooserRequest request;
    request.folder = flag(args, "directory");
    request.multiple = flag(args, "multiple");
    request.title = optional_string(args, "title");
    // Filters apply only to file picks, never to folder picks.
    if (!request.folder) request.filters = read_filters(args);
    auto responder = std::make_shared<Responder>(std::move(call.responder));
    // `multiple` is copied out so the callback does not depend on `request` staying alive.
    const bool multiple = request.multiple;
    show_chooser(request, [responder, multiple](std::optional<std::vector<std::string>> chosen) {
      // A cancelled chooser (nullopt) answers null in both modes.
      if (!chosen) return responder->resolve_json("null");
      // With `multiple`, the answer is always an array, even an empty one.
      if (multiple) return responder->resolve_json(to_compact_json(Json(*chosen)));
      // A single pick answers the first path as a string, or null when none came back.
      responder->resolve_json(chosen->empty() ? "null" : to_compact_json(Json(chosen->front())));
    });
    return true;
  }
  return false;
}

// alert() becomes the native message box; the page script goes on at once.
constexpr std::string_view kDialogScript = R"js(
(() => {
  const ipc = window.__VELCOR_IPC__;
  if (!ipc) return;
  window.alert = function alert(message) {
    const text = arguments.length === 0 || message === undefined ? '' : String(message);
    ipc.invoke('plugin:dialog|message', { message: text }).catch(() => {});
  };
})();
)js";

// ---- fs -------------------------------------------------------------------------

// The granted fs commands run with the global fs scope, which allows no path.
bool fs_plugin(Layer& layer, std::string_view, Invocation& call) {
  // When the fs scope allows any path, this returns false, and the call ends as "not provided".
  // Otherwise every fs command is rejected here, whatever its name.
  if (!layer.context.permissions.scopes.fs.allow.empty()) return false;
  const Json& args = args_of(call);
  // The path named in the message is `path`, else `oldPath`, else empty.
  std::string path = optional_string(args, "path").value_or(optional_string(args, "oldPath").value_or(""));
  call.responder.reject("forbidden path: " + path + " (the fs scope allows no path)");
  return true;
}

// ---- opener -----------------------------------------------------------------------

bool url_in_scope(const UrlScope& scope, const std::string& url) {
  // A URL must match at least one allow pattern and no deny pattern, so an empty allow list
  // refuses every URL.
  auto matches = [&url](const std::string& pattern) { return wildcard_match(pattern, url); };
  return std::any_of(scope.allow.begin(), scope.allow.end(), matches) &&
         std::none_of(scope.deny.begin(), scope.deny.end(), matches);
}

// Carries the responder and URL across the async launch; on_url_opened takes ownership of it.
struct OpenUrlJob {
  Responder responder;
  std::string url;
};

void on_url_opened(GObject*, GAsyncResult* result, gpointer data) {
  // unique_ptr adopts the job, so it is freed on both the failure and the success path.
  std::unique_ptr<OpenUrlJob> job(static_cast<OpenUrlJob*>(data));
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(result, &raw)) {
    ErrorPtr error(raw);
    // ErrorPtr frees the GError; with no error object the text reads "unknown error".
    job->responder.reject("Failed to open url " + job->url + ": " + (error ? error->message : "unknown error"));
    return;
  }
  job->responder.resolve_json("null");
}

bool opener_plugin(Layer& layer, std::string_view command, Invocation& call) {
  // Every other opener command is declined and reported as not provided.
  if (command != "open_url") return false;
  auto url = read_text(call, "url");
  if (!url) return reject(call, url.error());
  // The scope is checked before any launch is attempted.
  if (!url_in_scope(layer.context.permissions.scopes.opener, *url)) {
    call.responder.reject("Not allowed to open url " + *url);
    return true;
  }
  // Finding and starting the handler can wait on D-Bus or the disk: not on the window's thread.
  auto* job = new OpenUrlJob{std::move(call.responder), *url};
  // Ownership of the job passes to on_url_opened; no cancellable is given, so the callback always
  // runs.
  g_app_info_launch_default_for_uri_async(url->c_str(), nullptr, nullptr, on_url_opened, job);
  return true;
}

// Web, mail and telephone links opened in a new window, or with Ctrl or Shift,
// go to the system's default handler; the window stays on the app.
constexpr std::string_view kOpenerLinksScript = R"js(
(() => {
  const ipc = window.__VELCOR_IPC__;
  if (!ipc) return;
  const external = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const target = e.target instanceof Element ? e.target : e.target && e.target.parentElement;
    const link = target ? target.closest('a[href], area[href]') : null;
    if (!link) return;
    let url;
    try { url = new URL(link.href, document.baseURI); } catch (_) { return; }
    if (!external.has(url.protocol)) return;
    if (link.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    e.preventDefault();
    ipc.invoke('plugin:opener|open_url', { url: url.href }).catch((failure) => console.warn('open_url:', failure));
  }, true);
})();
)js";

// The order matters: core_event_plugin returns entry 0, so "event" must stay first. shell,
// notification and os have null handlers, so their calls always end as "not provided". An empty
// string means the plugin injects no page script.
const std::array<Plugin, 7> kPlugins{{
    {"event", event_plugin, ""},
    {"dialog", dialog_plugin, kDialogScript},
    {"fs", fs_plugin, ""},
    {"shell", nullptr, ""},
    {"notification", nullptr, ""},
    {"os", nullptr, ""},
    {"opener", opener_plugin, kOpenerLinksScript},
}};

}  // namespace

const Plugin* find_plugin(std::string_view name) {
  // A linear search by exact name; an unknown name gives nullptr.
  for (const Plugin& p : kPlugins) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const Plugin& core_event_plugin() { return kPlugins[0]; }

std::string not_provided_text(std::string_view key) {
  return "Command " + std::string(key) + " is not provided by the VelcorPDF window layer";
}

// The permission check runs on the full command key before it is parsed, so a refused call never
// reaches a handler.
void handle_plugin_call(Layer& layer, Invocation call, bool local_origin) {
  const std::string key = call.command;
  if (!permission_allows(layer.context.permissions, key, call.window.label, local_origin)) {
    call.responder.reject(key + " not allowed: window " + call.window.label + " holds no permission for it");
    return;
  }
  // The key begins with kPluginPrefix, since dispatch_call routes only such keys here. After the
  // prefix, "dialog|open" splits into name "dialog" and command "open".
  const std::string_view rest = std::string_view(key).substr(kPluginPrefix.size());
  const std::size_t bar = rest.find('|');
  const std::string_view name = rest.substr(0, bar);
  // With no '|', the command is empty. fs_plugin ignores the command, so such a call still ends in
  // its forbidden-path rejection.
  const std::string_view command = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
  // Searches the layer's own plugin list, not kPlugins directly.
  for (const Plugin& plugin : layer.plugins) {
    if (plugin.name != name) continue;
    // A null handler, or one returning false, breaks to the "not provided" rejection; only the
    // first plugin with the name is tried.
    if (plugin.handle && plugin.handle(layer, command, call)) return;
    break;
  }
  call.responder.reject(not_provided_text(key));
}

}  // namespace velcor::gtk
