#pragma once
// Start-up: configures the window framework, builds the application context on
// a thread of its own and hands the main thread to the framework's event loop.
// GUI-free: the window layer comes in as `Framework`, so every failure path can
// be driven from a test.

#include "lib/bridge.hpp"
#include "lib/context.hpp"

#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velcor {

inline constexpr std::size_t CONTEXT_THREAD_STACK_SIZE = 8'388'608;
// The kernel keeps 15 bytes of a thread's name.
inline constexpr const char* kContextThreadName = "gen-app-context";
inline constexpr std::string_view kThreadCreateFailure = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kContextFailedLine = "the generated application context failed during its creation";
inline constexpr std::string_view kAppStartFailure = "failed to start the VelcorPDF application";
inline constexpr int kStartupFailureExit = 101;

// One framework plugin, by name; only the opener has a setting of its own.
struct PluginRegistration {
  std::string name;
  bool open_links = false;  // opener: links clicked in the page go to the system's handler
};

// The application as the set-up hook sees it.
struct AppHandle {
  std::shared_ptr<const AppHost> host;
};

using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;
// Takes one call of an application command (a name without the plugin prefix).
using InvokeHandler = std::function<bool(Invocation)>;

// The folder the native watch watches now, for the window's page; none when none.
using WatchedFolder = std::function<std::optional<std::string>()>;

struct AppBuilder {
  std::vector<PluginRegistration> plugins;
  SetupHook setup;
  InvokeHandler invoke_handler;
  WatchedFolder watched_folder;
};

// A builder with no plugin, a hook that does nothing and a handler that knows no command.
AppBuilder default_builder();
AppBuilder& register_plugin(AppBuilder& builder, PluginRegistration plugin);
AppBuilder& set_setup_hook(AppBuilder& builder, SetupHook hook);
AppBuilder& set_invoke_handler(AppBuilder& builder, InvokeHandler handler);
AppBuilder& set_watched_folder(AppBuilder& builder, WatchedFolder watched_folder);

// The program's set-up hook: holds the application's handle for a moment and succeeds.
std::expected<void, std::string> setup_hook(const AppHandle& app);

// Running a built application gives the process's exit code once the user quits.
using RunApplication = std::function<int()>;

// What start-up needs of the window framework and of the build-time data.
struct Framework {
  std::function<std::expected<RunApplication, std::string>(AppBuilder, ApplicationContext)> build;
  std::function<EmbeddedAssetRecord()> asset_record;
  std::function<ApplicationContext(EmbeddedAssetRecord)> context_builder = generate_app_context_shim;
  // pthread_create, or a test's stand-in.
  std::function<int(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)> create_thread = pthread_create;
};

// The context built on its own thread: the system's error text when the thread
// cannot be made, an empty optional when the builder ended abnormally.
std::expected<std::optional<ApplicationContext>, std::string> build_context_on_thread(const Framework& framework,
                                                                                   EmbeddedAssetRecord record);

// The builder of `run_application`: the six plugins, the hook, the handler and the watch's folder, in that order.
AppBuilder configured_builder();

// Configures, builds the context, builds and runs the application; never returns.
[[noreturn]] void run_application(const Framework& framework);

}  // namespace velcor
