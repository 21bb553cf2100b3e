#pragma once
// The command bridge: one road from the page to the native side.

#include "lib/host.hpp"

#include "platform/core/settle.hpp"

#include <asio/awaitable.hpp>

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

// Settles one page call exactly once, from any thread. A responder dropped
// unsettled rejects the call, so no call is ever left unanswered.
class Responder {
 public:
  // ok = true: `json_text` is the resolved value; false: it is the rejection value.
  using Sink = std::function<void(bool ok, std::string json_text)>;
  // Takes an answer that is bytes as they are; the caller's side makes the array of them.
  using BytesSink = std::function<void(std::vector<std::uint8_t> bytes)>;
  // The same, with what the bytes keep alive until the page has them all (a read's budget lease).
  using KeptBytesSink = std::function<void(std::vector<std::uint8_t> bytes, std::shared_ptr<void> keep)>;

  Responder() = default;
  explicit Responder(Sink sink);
  Responder(Sink sink, BytesSink bytes_sink);
  Responder(Sink sink, KeptBytesSink bytes_sink);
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
  // Goes with the answer's bytes to the bytes sink; let go with any other answer.
  void keep_with_bytes(std::shared_ptr<void> keep);

 private:
  struct State {
    Sink sink;
    KeptBytesSink bytes_sink;
    std::shared_ptr<void> keep;
    std::atomic<bool> done{false};
  };
  void settle(bool ok, std::string json_text);
  std::unique_ptr<State> state_;
};

// A call carried raw bytes instead of a JSON object.
struct BytesPayload {
  std::vector<std::uint8_t> bytes;
};

// What the bridge tells of a call it routes, with the arguments it read: a
// file's read when the call is dispatched (on the dispatching thread), a
// rename once it succeeded (on the task pool). A refused call tells nothing.
struct CallObserver {
  // `remote`: a file of the SSH host rather than of this machine.
  std::function<void(bool remote, const std::string& path)> file_read;
  std::function<void(bool remote, const std::string& from, const std::string& to)> file_renamed;
};

struct Invocation {
  std::string command;
  std::variant<Json, BytesPayload> payload = Json::object();
  WindowHandle window;
  Responder responder;
  std::shared_ptr<const CallObserver> observer;  // may be null
};

// ---- argument kinds -------------------------------------------------------
// Each reader gives the value or the complete refusal text of the bridge.
[[nodiscard]] std::expected<std::string, std::string> read_text(const Invocation& call, std::string_view key);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_optional_text(const Invocation& call,
                                                                                        std::string_view key);
// An optional "watch" or "read".
[[nodiscard]] std::expected<std::optional<platform::SettleMode>, std::string> read_settle_mode(const Invocation& call,
                                                                                             std::string_view key);
[[nodiscard]] std::expected<std::uint16_t, std::string> read_port(const Invocation& call, std::string_view key);
// An optional true or false; false when it is missing or null.
[[nodiscard]] std::expected<bool, std::string> read_flag(const Invocation& call, std::string_view key);
// A whole number from 0 (a byte offset or length).
[[nodiscard]] std::expected<std::uint64_t, std::string> read_count(const Invocation& call, std::string_view key);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_text_list(const Invocation& call,
                                                                                  std::string_view key);
[[nodiscard]] std::expected<Json, std::string> read_any(const Invocation& call, std::string_view key);
// Like read_any, but moves the value out of the call (a deep value is never copied).
[[nodiscard]] std::expected<Json, std::string> take_any(Invocation& call, std::string_view key);

// ---- dispatch ---------------------------------------------------------------
inline constexpr std::string_view kPluginPrefix = "plugin:";

// The own command names, in table order.
[[nodiscard]] const std::vector<std::string_view>& command_names();
[[nodiscard]] bool is_own_command(std::string_view name);

// Handles one call of an own command: true when the name matched and the call is
// (or will be) settled by the command; false leaves `call` untouched. The
// arguments are read here, before the command runs on the task pool.
bool command_dispatcher(Invocation& call);

// How every own command but levenshtein_similarity runs: `body` reads the call's
// arguments and gives the command's task; the call is settled with its answer, a
// body that throws with "command NAME failed: WHAT". Runs on the task pool.
using CommandBody = asio::awaitable<CommandResult> (*)(Invocation& call);
void spawn_command(Invocation call, CommandBody body);

// The consuming form the framework calls for every call that is not a plugin call;
// a call the dispatcher does not take is answered "Command {} not found".
bool command_dispatcher_shim(Invocation call);

[[nodiscard]] std::string unknown_command_text(std::string_view name);

// The folder the folder watch watches now; none when no watch runs.
[[nodiscard]] std::optional<std::string> watched_folder_now();

// The window layer's page `page` (WindowHandle::page) is gone, lost or left:
// what its reads left behind goes with it (their read tokens), and so does
// what its reads still under way leave when they end.
void forget_page_reads(std::uint64_t page);

}  // namespace velcor
