/*
 * Turns the page's IPC calls into native command tasks and carries each answer back. A `Responder`
 * holds one call's answer: the first settle wins, text goes to the JSON sink and bytes go to the
 * bytes sink when there is one, and a responder dropped unanswered rejects. The `read_*` helpers
 * check one payload member each and build the refusal text. Adapters read a command's arguments in
 * table order and build its task, wrapped so that reads and renames reach the call's observer and
 * read tokens stay tied to the page. `command_dispatcher` finds the route by name, answers
 * `levenshtein_similarity` at once, and spawns any other task on the task pool, where its result
 * is settled.
 */
#include "lib/bridge.hpp"

#include "commands/commands.hpp"
#include "commands/watch.hpp"
#include "lib/runtime.hpp"

#include <array>
#include <cmath>
#include <exception>

namespace velcor {

// ---- window handle -----------------------------------------------------------

bool WindowHandle::emit(std::string_view event, const Json& payload) const {
  // With no host, or a host without an `emit` callback, nothing is sent and the answer is false.
  // Otherwise the host's own answer is returned, with this window's label added.
  if (!host || !host->emit) return false;
  return host->emit(label, event, payload);
}

// ---- responder ---------------------------------------------------------------

Responder::Responder(Sink sink) : state_(std::make_unique<State>()) { state_->sink = std::move(sink); }

// The plain sink is wrapped in the kept form. The wrapper ignores the kept object, so that object
// is released when the plain sink returns. A null `bytes_sink` leaves no bytes sink at all, and
// `resolve_bytes` then falls back to JSON array text.
Responder::Responder(Sink sink, BytesSink bytes_sink) : Responder(std::move(sink)) {
  if (bytes_sink) {
    state_->bytes_sink = [bytes_sink = std::move(bytes_sink)](std::vector<std::uint8_t> bytes, std::shared_ptr<void>) {
      bytes_sink(std::move(bytes));
    };
  }
}

// The kept sink receives the kept object along with the bytes, so whatever the command leased
// lives as long as that sink keeps it.
Responder::Responder(Sink sink, KeptBytesSink bytes_sink) : Responder(std::move(sink)) {
  state_->bytes_sink = std::move(bytes_sink);
}

// The kept object is released by a JSON settle, or passed on with the bytes by `resolve_bytes`. A
// moved-from responder ignores it.
void Responder::keep_with_bytes(std::shared_ptr<void> keep) {
  if (state_) state_->keep = std::move(keep);
}

// A call whose command never answered still gets a rejection, rather than no answer at all.
Responder::~Responder() {
  if (state_ && !state_->done.load()) settle(false, Json("the command ended without an answer").dump());
}

// `done.exchange` lets only the first answer through, and later ones do nothing. The kept object
// is dropped before the sink runs, because a JSON answer does not carry it.
void Responder::settle(bool ok, std::string json_text) {
  if (!state_ || state_->done.exchange(true)) return;
  state_->keep.reset();
  if (state_->sink) state_->sink(ok, std::move(json_text));
}

void Responder::resolve_json(std::string json_text) { settle(true, std::move(json_text)); }

void Responder::reject(std::string_view message) { settle(false, to_compact_json(Json(std::string(message)))); }

// With no bytes sink, the bytes become JSON array text, and a failure there rejects with its
// message. With a bytes sink, `done` is claimed here and not through `settle`, because `settle`
// would drop the kept object that must go with the bytes.
void Responder::resolve_bytes(std::vector<std::uint8_t> bytes) {
  if (!state_) return;
  if (!state_->bytes_sink) {
    std::string text;
    try {
      text = byte_array_json(bytes);
    } catch (const std::exception& e) {
      reject(e.what());
      return;
    }
    // Frees the byte buffer before the text is sent, so the two do not stay in memory together.
    std::vector<std::uint8_t>().swap(bytes);  // the text alone goes on
    settle(true, std::move(text));
    return;
  }
  if (state_->done.exchange(true)) return;
  state_->bytes_sink(std::move(bytes), std::move(state_->keep));
}

// A moved-from responder, whose state is null, also counts as settled.
bool Responder::settled() const { return !state_ || state_->done.load(); }

// ---- argument reading --------------------------------------------------------

namespace {

// Example: key `port` on `ssh_connect` gives "invalid args `port` for command `ssh_connect`: "
// followed by the cause.
std::string refusal(const Invocation& call, std::string_view key, const std::string& cause) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + cause;
}

std::string missing_cause(const Invocation& call, std::string_view key) {
  return "command " + call.command + " missing required key " + std::string(key);
}


// The member, or the refusal for a bytes payload, a non-object or a missing key.
std::expected<const Json*, std::string> member(const Invocation& call, std::string_view key, bool required) {
  // A bytes payload is refused even for optional keys, because there is no object to look in.
  if (std::holds_alternative<BytesPayload>(call.payload)) {
    return std::unexpected(refusal(call, key,
                                   "command " + call.command + " expected a value for key " + std::string(key) +
                                       " but the IPC call used a bytes payload"));
  }
  const Json& args = std::get<Json>(call.payload);
  // Arguments that are not an object are treated like a missing key: null for an optional one, a
  // refusal for a required one.
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    if (it != args.end()) return &*it;
  }
  if (!required) return nullptr;
  return std::unexpected(refusal(call, key, missing_cause(call, key)));
}

constexpr std::string_view kPortExpected = "an integer from 0 to 65535";
constexpr std::string_view kCountExpected = "an integer from 0";

}  // namespace

std::expected<std::string, std::string> read_text(const Invocation& call, std::string_view key) {
  auto m = member(call, key, true);
  if (!m) return std::unexpected(m.error());
  const Json& v = **m;
  if (!v.is_string()) return std::unexpected(refusal(call, key, invalid_type_text(v, "a string")));
  return v.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> read_optional_text(const Invocation& call,
                                                                          std::string_view key) {
  auto m = member(call, key, false);
  if (!m) return std::unexpected(m.error());
  // An absent key and a JSON null both mean no text.
  if (*m == nullptr || (*m)->is_null()) return std::optional<std::string>{};
  const Json& v = **m;
  if (!v.is_string()) return std::unexpected(refusal(call, key, invalid_type_text(v, "an optional string")));
  return std::optional<std::string>{v.get<std::string>()};
}

std::expected<std::optional<platform::SettleMode>, std::string> read_settle_mode(const Invocation& call,
                                                                                std::string_view key) {
  auto text = read_optional_text(call, key);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<platform::SettleMode>{};
  // Matching is exact, so "Watch" or "" gets the unknown-variant refusal.
  if (**text == "watch") return platform::SettleMode::watch;
  if (**text == "read") return platform::SettleMode::read;
  return std::unexpected(refusal(call, key, "unknown variant `" + **text + "`, expected `watch` or `read`"));
}

std::expected<std::uint16_t, std::string> read_port(const Invocation& call, std::string_view key) {
  auto m = member(call, key, true);
  if (!m) return std::unexpected(m.error());
  const Json& v = **m;
  // 8080 passes here. A value such as 80.5 or "80" is not an integer and gets the type refusal
  // below.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535) return static_cast<std::uint16_t>(v.get<std::uint64_t>());
  if (v.is_number_integer()) {  // an integer outside 0 to 65535
    return std::unexpected(
        refusal(call, key, "invalid value: " + describe_json_value(v) + ", expected " + std::string(kPortExpected)));
  }
  return std::unexpected(refusal(call, key, invalid_type_text(v, kPortExpected)));
}

std::expected<bool, std::string> read_flag(const Invocation& call, std::string_view key) {
  auto m = member(call, key, false);
  if (!m) return std::unexpected(m.error());
  // A flag that is absent or null reads as false.
  if (*m == nullptr || (*m)->is_null()) return false;
  if (!(*m)->is_boolean()) return std::unexpected(refusal(call, key, invalid_type_text(**m, "an optional boolean")));
  return (*m)->get<bool>();
}

std::expected<std::uint64_t, std::string> read_count(const Invocation& call, std::string_view key) {
  auto m = member(call, key, true);
  if (!m) return std::unexpected(m.error());
  const Json& v = **m;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A non-negative value stored as signed, such as 5, is accepted as well.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (v.is_number_integer()) {  // below 0
    return std::unexpected(refusal(call, key, "invalid value: " + describe_json_value(v) + ", expected " +
                                                  std::string(kCountExpected)));
  }
  return std::unexpected(refusal(call, key, invalid_type_text(v, kCountExpected)));
}

std::expected<std::vector<std::string>, std::string> read_text_list(const Invocation& call, std::string_view key) {
  auto m = member(call, key, true);
  if (!m) return std::unexpected(m.error());
  const Json& v = **m;
  if (!v.is_array()) return std::unexpected(refusal(call, key, invalid_type_text(v, "a sequence of strings")));
  std::vector<std::string> out;
  out.reserve(v.size());
  // The first non-string element is refused with its position: ["a", 3] reports index 1.
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string()) {
      return std::unexpected(refusal(call, key,
                                     "invalid type: " + describe_json_value(v[i]) + " at index " + std::to_string(i) +
                                         ", expected a string"));
    }
    out.push_back(v[i].get<std::string>());
  }
  return out;
}

std::expected<Json, std::string> read_any(const Invocation& call, std::string_view key) {
  auto m = member(call, key, true);
  if (!m) return std::unexpected(m.error());
  return **m;
}

// Moves the member out of the payload, so the key must not be read again for this call. The `find`
// cannot miss, because `member` already found the key in this same object.
std::expected<Json, std::string> take_any(Invocation& call, std::string_view key) {
  auto m = member(call, key, true);
  if (!m) return std::unexpected(m.error());
  // A deep value is never copied: copying recurses once per level.
  return std::move(*std::get<Json>(call.payload).find(std::string(key)));
}

// ---- command table -----------------------------------------------------------

namespace {

using Body = CommandBody;

// The task of an adapter whose argument was refused: it answers `text` and runs no body.
commands::Task refused(std::string text) { co_return std::unexpected(std::move(text)); }

// A read's task whose answer the observer hears: a page that is lost before
// the answer came has not taken the file, and the next page is told of it again.
commands::Task heard_read(commands::Task task, std::shared_ptr<const CallObserver> observer, bool remote,
                          std::string path) {
  // Only a successful read reaches the observer. A failed or unfinished read leaves the file
  // unhandled.
  CommandResult result = co_await std::move(task);
  if (result) observer->file_read(remote, path);
  co_return result;
}

// Wrap only when there is an observer and it has the callback, so the call inside the wrapper is
// never null.
bool heard_reads(const Invocation& c) { return c.observer && c.observer->file_read; }

bool heard_renames(const Invocation& c) { return c.observer && c.observer->file_renamed; }

// A rename's task whose success the observer hears, with where the file went.
commands::Task heard_rename(commands::Task task, std::shared_ptr<const CallObserver> observer, bool remote,
                            std::string from) {
  CommandResult result = co_await std::move(task);
  // Only an object answer with `ok` true counts. The new place is read from `newPath` for remote
  // renames and from `dest` for local ones, and an empty string is used when that member is
  // absent.
  if (result && result->is_object() && result->value("ok", false) == true) {
    observer->file_renamed(remote, from, result->value(remote ? "newPath" : "dest", std::string()));
  }
  co_return result;
}

// A read's task whose token goes with the page that made the call, also when
// the read ends after that page is gone.
commands::Task paged_read(commands::Task task, std::uint64_t page, std::string token) {
  // The token is tied to the page whatever the result, as long as the task returned.
  CommandResult result = co_await std::move(task);
  commands::page_read_token(page, token);
  co_return result;
}

commands::Task paged(commands::Task task, const Invocation& c, const std::optional<std::string>& token) {
  // With no token, or page 0, the task goes on without the wrapper.
  if (!token || c.window.page == 0) return task;
  return paged_read(std::move(task), c.window.page, *token);
}

// The lease a read leaves for its answer: it goes with the answer's bytes.
AnswerLease answer_lease(Invocation& c) {
  // The responder and the command share the lease. It is freed on a JSON settle, or travels with
  // the bytes to the bytes sink.
  auto lease = std::make_shared<ReadLease>();
  c.responder.keep_with_bytes(lease);
  return lease;
}

// Adapters: read the arguments in table order, then hand them to the body.
// Plain functions, not coroutines: the body's task is returned as it is.
commands::Task call_read_file(Invocation& c) {
  // Arguments are read in table order, so the refusal names the first bad argument, and the body
  // never runs on a partial set.
  auto path = read_text(c, "path");
  if (!path) return refused(path.error());
  auto token = read_optional_text(c, "readToken");
  if (!token) return refused(token.error());
  auto settle = read_settle_mode(c, "settle");
  if (!settle) return refused(settle.error());
  auto same_as = read_optional_text(c, "sameAs");
  if (!same_as) return refused(same_as.error());
  auto ranges = read_flag(c, "ranges");
  if (!ranges) return refused(ranges.error());
  // The path is copied before it is moved into the command, so the observer still has it.
  std::string read = *path;
  // `paged` wraps the task inside `heard_read`, so the token is tied to the page before the
  // observer hears of the read.
  auto task = paged(commands::read_file(std::move(*path), *token, *settle, std::move(*same_as), *ranges,
                                        answer_lease(c)),
                    c, *token);
  if (!heard_reads(c)) return task;
  return heard_read(std::move(task), c.observer, false, std::move(read));
}
commands::Task call_read_range(Invocation& c) {
  auto path = read_text(c, "path");
  if (!path) return refused(path.error());
  // Unlike `read_file`, a range read needs a token.
  auto token = read_text(c, "readToken");
  if (!token) return refused(token.error());
  auto offset = read_count(c, "offset");
  if (!offset) return refused(offset.error());
  auto length = read_count(c, "length");
  if (!length) return refused(length.error());
  return commands::read_range(std::move(*path), std::move(*token), *offset, *length, answer_lease(c));
}
commands::Task call_forget_read_tokens(Invocation& c) {
  auto tokens = read_text_list(c, "tokens");
  if (!tokens) return refused(tokens.error());
  return commands::forget_read_tokens(std::move(*tokens));
}
commands::Task call_pick_files(Invocation& c) { return commands::pick_files(c.window); }
commands::Task call_pick_folder(Invocation& c) { return commands::pick_folder(c.window); }
commands::Task call_rename_file(Invocation& c) {
  auto source = read_text(c, "sourcePath");
  if (!source) return refused(source.error());
  auto name = read_text(c, "newFilename");
  if (!name) return refused(name.error());
  auto token = read_optional_text(c, "readToken");
  if (!token) return refused(token.error());
  if (!heard_renames(c)) return commands::rename_file(std::move(*source), std::move(*name), std::move(*token));
  // The source is copied before it is moved, for the observer's from-path.
  std::string from = *source;
  return heard_rename(commands::rename_file(std::move(*source), std::move(*name), std::move(*token)), c.observer,
                      false, std::move(from));
}
commands::Task call_watch_start(Invocation& c) {
  auto folder = read_text(c, "folder");
  if (!folder) return refused(folder.error());
  return commands::watch_start(std::move(*folder), c.window);
}
commands::Task call_watch_stop(Invocation&) { return commands::watch_stop(); }
commands::Task call_read_field_cache(Invocation& c) { return commands::read_field_cache(c.window); }
commands::Task call_write_field_cache(Invocation& c) {
  // The cache is taken rather than copied, because it may be deeply nested.
  auto cache = take_any(c, "cache");
  if (!cache) return refused(cache.error());
  return commands::write_field_cache(std::move(*cache), c.window);
}
commands::Task call_get_machine_info(Invocation&) { return commands::get_machine_info(); }
commands::Task call_enhance_fields(Invocation& c) {
  auto text = read_text(c, "ocrText");
  if (!text) return refused(text.error());
  auto names = read_text_list(c, "fieldNames");
  if (!names) return refused(names.error());
  return commands::enhance_fields(std::move(*text), std::move(*names), c.window);
}
commands::Task call_ssh_connect(Invocation& c) {
  auto host = read_text(c, "host");
  if (!host) return refused(host.error());
  // Port 0 is accepted by `read_port`.
  auto port = read_port(c, "port");
  if (!port) return refused(port.error());
  auto user = read_text(c, "username");
  if (!user) return refused(user.error());
  auto password = read_optional_text(c, "password");
  if (!password) return refused(password.error());
  return commands::ssh_connect(std::move(*host), *port, std::move(*user), std::move(*password));
}
commands::Task call_ssh_disconnect(Invocation&) { return commands::ssh_disconnect(); }
commands::Task call_ssh_is_connected(Invocation&) { return commands::ssh_is_connected(); }
commands::Task call_ssh_list_files(Invocation& c) {
  auto path = read_text(c, "remotePath");
  if (!path) return refused(path.error());
  return commands::ssh_list_files(std::move(*path));
}
commands::Task call_ssh_read_file(Invocation& c) {
  auto path = read_text(c, "remotePath");
  if (!path) return refused(path.error());
  auto token = read_optional_text(c, "readToken");
  if (!token) return refused(token.error());
  auto settle = read_settle_mode(c, "settle");
  if (!settle) return refused(settle.error());
  auto same_as = read_optional_text(c, "sameAs");
  if (!same_as) return refused(same_as.error());
  std::string read = *path;
  auto task = paged(commands::ssh_read_file(std::move(*path), *token, *settle, std::move(*same_as)), c, *token);
  if (!heard_reads(c)) return task;
  return heard_read(std::move(task), c.observer, true, std::move(read));
}
commands::Task call_ssh_rename_file(Invocation& c) {
  auto old_path = read_text(c, "oldPath");
  if (!old_path) return refused(old_path.error());
  auto name = read_text(c, "newFilename");
  if (!name) return refused(name.error());
  auto token = read_optional_text(c, "readToken");
  if (!token) return refused(token.error());
  if (!heard_renames(c)) return commands::ssh_rename_file(std::move(*old_path), std::move(*name), std::move(*token));
  std::string from = *old_path;
  return heard_rename(commands::ssh_rename_file(std::move(*old_path), std::move(*name), std::move(*token)),
                      c.observer, true, std::move(from));
}

// One row of the command table, looked up by `find_route`.
struct Route {
  std::string_view name;
  Body body;  // null for levenshtein_similarity, which runs at once
};

constexpr std::string_view kSimilarity = "levenshtein_similarity";

// The array's size must match the number of rows listed.
constexpr std::array<Route, 19> kRoutes{{
    {"read_file", call_read_file},
    {"pick_files", call_pick_files},
    {"pick_folder", call_pick_folder},
    {"rename_file", call_rename_file},
    {"watch_start", call_watch_start},
    {"watch_stop", call_watch_stop},
    {"read_field_cache", call_read_field_cache},
    {"write_field_cache", call_write_field_cache},
    {kSimilarity, nullptr},
    {"get_machine_info", call_get_machine_info},
    {"enhance_fields", call_enhance_fields},
    {"ssh_connect", call_ssh_connect},
    {"ssh_disconnect", call_ssh_disconnect},
    {"ssh_is_connected", call_ssh_is_connected},
    {"ssh_list_files", call_ssh_list_files},
    {"ssh_read_file", call_ssh_read_file},
    {"ssh_rename_file", call_ssh_rename_file},
    // Reads for the page beyond whole files.
    {"read_range", call_read_range},
    {"forget_read_tokens", call_forget_read_tokens},
}};

// The lengths of the shortest name (`read_file`, 9) and the longest (`levenshtein_similarity`,
// 22). They must be widened when a route outside them is added, or that route is never found.
constexpr std::size_t kShortestName = 9;
constexpr std::size_t kLongestName = 22;

const Route* find_route(std::string_view name) {
  // A name such as "ping" (4) is rejected without a scan.
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (const Route& r : kRoutes) {
    // Comparing the size first skips the text comparison for most rows.
    if (r.name.size() == name.size() && r.name == name) return &r;
  }
  return nullptr;
}

// A binary result is moved into the bytes answer. Any other result is serialized, and a
// serialization failure becomes a rejection.
void settle(Responder& responder, CommandResult& result) {
  if (!result) {
    responder.reject(result.error());
    return;
  }
  if (result->is_binary()) {
    // A file's content goes on as bytes, without an array in between.
    responder.resolve_bytes(std::move(static_cast<std::vector<std::uint8_t>&>(result->get_binary())));
    return;
  }
  std::string text;
  try {
    text = to_compact_json(*result);
  } catch (const std::exception& e) {
    responder.reject(e.what());
    return;
  }
  responder.resolve_json(std::move(text));
}

// Example: "command read_file failed: " plus the exception text, or "command read_file failed"
// when there is none.
std::string failure_text(const Invocation& call, const char* what) {
  return std::string("command ") + call.command + " failed" + (what ? std::string(": ") + what : std::string());
}

// The call is taken by value, so its responder lives in the coroutine until `settle`. Any thrown
// exception is turned into a rejection.
asio::awaitable<void> run_task(Invocation call, Body body) {
  CommandResult result;
  try {
    result = co_await body(call);
  } catch (const std::exception& e) {
    result = std::unexpected(failure_text(call, e.what()));
  } catch (...) {
    result = std::unexpected(failure_text(call, nullptr));
  }
  settle(call.responder, result);
}

// The task of a call whose arguments were read at its dispatch.
asio::awaitable<void> run_made_task(Invocation call, commands::Task task) {
  // Same as `run_task`, except that the task was built at dispatch, so only its running is guarded
  // here.
  CommandResult result;
  try {
    result = co_await std::move(task);
  } catch (const std::exception& e) {
    result = std::unexpected(failure_text(call, e.what()));
  } catch (...) {
    result = std::unexpected(failure_text(call, nullptr));
  }
  settle(call.responder, result);
}

}  // namespace

const std::vector<std::string_view>& command_names() {
  // Built on first use, in table order. The views point at the table's static names.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Route& r : kRoutes) out.push_back(r.name);
    return out;
  }();
  return names;
}

bool is_own_command(std::string_view name) { return find_route(name) != nullptr; }

std::string unknown_command_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::optional<std::string> watched_folder_now() { return commands::watched_folder(); }

void forget_page_reads(std::uint64_t page) { commands::forget_page_read_tokens(page); }

// Returns false only for unknown names. A known command is always answered, by a result or a
// refusal.
bool command_dispatcher(Invocation& call) {
  const Route* route = find_route(call.command);
  if (!route) return false;
  // The similarity command reads `a` then `b` and answers on the calling thread, without a task.
  if (route->body == nullptr) {
    auto a = read_text(call, "a");
    if (!a) {
      call.responder.reject(a.error());
      return true;
    }
    auto b = read_text(call, "b");
    if (!b) {
      call.responder.reject(b.error());
      return true;
    }
    CommandResult score = Json(commands::levenshtein_similarity(*a, *b));
    settle(call.responder, score);
    return true;
  }
  // The body's task does not start here: it holds its own copies of the arguments.
  std::optional<commands::Task> task;
  try {
    // The adapter runs here and may throw while reading arguments, so a failure rejects the call
    // at once.
    task.emplace(route->body(call));
  } catch (const std::exception& e) {
    call.responder.reject(failure_text(call, e.what()));
    return true;
  } catch (...) {
    call.responder.reject(failure_text(call, nullptr));
    return true;
  }
  // The call, with its responder, moves into the coroutine along with the task, and runs detached
  // on the task pool.
  asio::co_spawn(task_pool(), run_made_task(std::move(call), std::move(*task)), asio::detached);
  return true;
}

void spawn_command(Invocation call, CommandBody body) {
  // The body is not looked up in the table, and its arguments are read when the coroutine runs it,
  // not here.
  asio::co_spawn(task_pool(), run_task(std::move(call), body), asio::detached);
}

bool command_dispatcher_shim(Invocation call) {
  if (command_dispatcher(call)) return true;
  // An unknown command is rejected with "Command <name> not found", and false is still returned.
  call.responder.reject(unknown_command_text(call.command));
  return false;
}

}  // namespace velcor
