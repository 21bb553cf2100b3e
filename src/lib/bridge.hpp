#pragma once
// The command bridge: one road from the page to the native side.

#include "lib/json.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velcor {

// What the window layer (or the headless driver) lends to the commands.
struct FileFilter {
  std::string name;                     // "PDF Files"
  std::vector<std::string> extensions;  // {"pdf"}
};

struct AppHost {
  // Sends an event to the window with this label; false when no such window is open.
  std::function<bool(std::string_view label, std::string_view event, const Json& payload)> emit;
  // Modal pickers, called from the blocking pool. A cancelled pick gives an empty list / nullopt.
  std::function<std::expected<std::vector<std::string>, std::string>(const FileFilter&)> pick_files;
  std::function<std::expected<std::optional<std::string>, std::string>()> pick_folder;
};

// The window of the web view that made a call.
struct WindowHandle {
  std::string label;
  std::shared_ptr<const AppHost> host;

  // Dropped (false) when the window is not open or no host is attached.
  bool emit(std::string_view event, const Json& payload) const;
};

// Settles one page call exactly once, from any thread. A responder dropped
// unsettled rejects the call, so no call is ever left unanswered.
class Responder {
 public:
  // ok = true: `json_text` is the resolved value; false: it is the rejection value.
  using Sink = std::function<void(bool ok, std::string json_text)>;
  // Takes an answer that is bytes as they are; the caller's side makes the array of them.
  using BytesSink = std::function<void(std::vector<std::uint8_t> bytes)>;

  Responder() = default;
  explicit Responder(Sink sink);
  Responder(Sink sink, BytesSink bytes_sink);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve_json(std::string json_text);
  void reject(std::string_view message);  // sent as a JSON string
  // Resolves with the JSON array of the byte values: the bytes themselves when there
  // is a bytes sink, else that array's text through the sink.
  void resolve_bytes(std::vector<std::uint8_t> bytes);
  bool settled() const;

 private:
  struct State {
    Sink sink;
    BytesSink bytes_sink;
    std::atomic<bool> done{false};
  };
  void settle(bool ok, std::string json_text);
  std::unique_ptr<State> state_;
};

// A call carried raw bytes instead of a JSON object.
struct BytesPayload {
  std::vector<std::uint8_t> bytes;
};

struct Invocation {
  std::string command;
  std::variant<Json, BytesPayload> payload = Json::object();
  WindowHandle window;
  Responder responder;
};

using CommandResult = std::expected<Json, std::string>;

// ---- argument kinds -------------------------------------------------------
// Each reader gives the value or the complete refusal text of the bridge.
std::expected<std::string, std::string> read_text(const Invocation& call, std::string_view key);
std::expected<std::optional<std::string>, std::string> read_optional_text(const Invocation& call,
                                                                          std::string_view key);
std::expected<std::uint16_t, std::string> read_port(const Invocation& call, std::string_view key);
std::expected<std::vector<std::string>, std::string> read_text_list(const Invocation& call,
                                                                    std::string_view key);
std::expected<Json, std::string> read_any(const Invocation& call, std::string_view key);

// ---- dispatch ---------------------------------------------------------------
inline constexpr std::string_view kPluginPrefix = "plugin:";

// The 17 own command names, in table order.
const std::vector<std::string_view>& command_names();
bool is_own_command(std::string_view name);

// Handles one call of an own command: true when the name matched and the call is
// (or will be) settled by the command; false leaves `call` untouched.
bool command_dispatcher(Invocation& call);

// The consuming form the framework calls for every call that is not a plugin call;
// a call the dispatcher does not take is answered "Command {} not found".
bool command_dispatcher_shim(Invocation call);

std::string unknown_command_text(std::string_view name);

}  // namespace velcor
