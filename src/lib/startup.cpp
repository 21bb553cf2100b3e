/*
 * Starts the application: it raises the open-file limit, builds the configured app builder, builds
 * the application context on a thread with a set stack size, then hands both to the framework and
 * exits with the framework app's result. Each startup failure prints one line to stderr and ends
 * with kStartupFailureExit through exit_now. On every path the process ends by _Exit, so no
 * destructors or exit handlers run. The builder setters each return the builder they changed, and
 * configured_builder applies them in turn over default_builder.
 */
#include "lib/startup.hpp"

#include "platform/core/open_files.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

namespace velcor {

namespace {

[[noreturn]] void exit_now(int code) {
  // _Exit skips stdio's own flushing, so buffered output is written here first.
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing of the program is torn down: pool threads may still wait on the user.
  std::_Exit(code);
}

[[noreturn]] void fail_startup(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  exit_now(kStartupFailureExit);
}

struct ThreadAttributes {
  pthread_attr_t attr{};
  // Set as the object is built; the destructor destroys the attributes only when this succeeded.
  int init_error = pthread_attr_init(&attr);
  ThreadAttributes() = default;
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  ~ThreadAttributes() {
    if (init_error == 0) pthread_attr_destroy(&attr);
  }
};

// Lives on build_context_on_thread's stack and reaches the thread by pointer; that function joins
// the thread before reading `result`.
struct ContextJob {
  EmbeddedAssetRecord record;
  const std::function<ApplicationContext(EmbeddedAssetRecord)>* builder = nullptr;
  std::optional<ApplicationContext> result;  // stays empty when the builder fails
};

// Any exception is printed and swallowed so the thread returns normally, leaving `result` empty.
void* context_thread_body(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), kContextThreadName);
  try {
    job->result.emplace((*job->builder)(std::move(job->record)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "unknown failure\n");
  }
  return nullptr;
}

// strerror's text followed by the number.
std::string system_error_text(int code) {
  return std::string(std::strerror(code)) + " (error " + std::to_string(code) + ")";
}

}  // namespace

// With nothing configured, setup succeeds doing nothing, every command is rejected as unknown with
// false returned, and no folder is watched.
AppBuilder default_builder() {
  AppBuilder builder;
  builder.setup = [](const AppHandle&) -> std::expected<void, std::string> { return {}; };
  builder.invoke_handler = [](Invocation call) {
    call.responder.reject(unknown_command_text(call.command));
    return false;
  };
  builder.watched_folder = [] { return std::optional<std::string>{}; };
  return builder;
}

AppBuilder& register_plugin(AppBuilder& builder, PluginRegistration plugin) {
  builder.plugins.push_back(std::move(plugin));
  return builder;
}

AppBuilder& set_setup_hook(AppBuilder& builder, SetupHook hook) {
  builder.setup = std::move(hook);
  return builder;
}

AppBuilder& set_invoke_handler(AppBuilder& builder, InvokeHandler handler) {
  builder.invoke_handler = std::move(handler);
  return builder;
}

AppBuilder& set_watched_folder(AppBuilder& builder, WatchedFolder watched_folder) {
  builder.watched_folder = std::move(watched_folder);
  return builder;
}

std::expected<void, std::string> setup_hook(const AppHandle& app) {
  AppHandle handle = app;
  handle = {};
  return {};
}

AppBuilder configured_builder() {
  AppBuilder builder = default_builder();
  register_plugin(builder, {"dialog"});
  register_plugin(builder, {"fs"});
  register_plugin(builder, {"shell"});
  register_plugin(builder, {"notification"});
  register_plugin(builder, {"os"});
  register_plugin(builder, {"opener", true});
  set_setup_hook(builder, setup_hook);
  // The consuming form of command_dispatcher: it answers an unknown name itself.
  set_invoke_handler(builder, command_dispatcher_shim);
  set_watched_folder(builder, watched_folder_now);
  return builder;
}

// A failure to set up or create the thread is the outer error; a builder that throws gives success
// holding an empty optional.
std::expected<std::optional<ApplicationContext>, std::string> build_context_on_thread(const Framework& framework,
                                                                                   EmbeddedAssetRecord record) {
  ThreadAttributes attributes;
  if (attributes.init_error != 0) return std::unexpected(system_error_text(attributes.init_error));
  if (int rc = pthread_attr_setstacksize(&attributes.attr, CONTEXT_THREAD_STACK_SIZE); rc != 0) {
    return std::unexpected(system_error_text(rc));
  }
  ContextJob job{std::move(record), &framework.context_builder, std::nullopt};
  pthread_t thread{};
  if (int rc = framework.create_thread(&thread, &attributes.attr, context_thread_body, &job); rc != 0) {
    return std::unexpected(system_error_text(rc));
  }
  // The join keeps `job` alive until the thread is done with it.
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

void run_application(const Framework& framework) {
  // Before anything opens a file: a failure leaves the limit as it was.
  (void)platform::raise_open_file_limit();
  AppBuilder builder = configured_builder();

  auto context = build_context_on_thread(framework, framework.asset_record());
  if (!context) fail_startup(std::string(kThreadCreateFailure) + ": " + context.error());
  // An empty context means the builder failed and already printed why.
  if (!*context) fail_startup(std::string(kContextFailedLine));

  auto app = framework.build(std::move(builder), std::move(**context));
  if (!app) fail_startup(std::string(kAppStartFailure) + ": " + app.error());
  // The framework app's return value becomes the process's exit code.
  exit_now((*app)());
}

}  // namespace velcor
