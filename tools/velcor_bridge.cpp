// Headless driver of the command bridge, for end-to-end tests without a window.
//
// stdin, one JSON object a line:  {"id": N, "cmd": "NAME", "args": VALUE}
//                                 ({"bytes": [..]} in place of "args" sends a bytes payload)
// stdout, one line a settlement:  {"id": N, "resolved": VALUE} | {"id": N, "rejected": "TEXT"}
//          and one line an event:  {"event": "NAME", "payload": VALUE}   (window "main" only)
// Exits 0 once stdin is closed and every call is settled.

#include "lib/bridge.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <mutex>
#include <string>

#include <openssl/crypto.h>

namespace {

std::mutex out_mutex;
std::mutex pending_mutex;
std::condition_variable pending_cv;
long pending = 0;

void write_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct Request {
  std::string id;  // compact JSON of the line's "id", null when it has none
  velcor::Invocation call;
};

// One line of the protocol, or what is wrong with it.
std::expected<Request, std::string> read_request(const std::string& line) {
  using velcor::Json;
  // The envelope is one level above the arguments.
  auto parsed = velcor::parse_bounded_json(line, velcor::kMaxCallNesting + 1);
  if (!parsed) return std::unexpected(parsed.error());
  Json& request = *parsed;
  if (!request.is_object()) return std::unexpected("the line is not a JSON object");
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return std::unexpected("\"cmd\" is not a string");
  Request out;
  out.id = velcor::to_compact_json(request.value("id", Json()));
  out.call.command = cmd->get<std::string>();
  if (auto bytes = request.find("bytes"); bytes != request.end()) {
    constexpr const char* kBytesExpected = "\"bytes\" is not an array of integers from 0 to 255";
    if (!bytes->is_array()) return std::unexpected(kBytesExpected);
    velcor::BytesPayload payload;
    payload.bytes.reserve(bytes->size());
    for (const Json& b : *bytes) {
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return std::unexpected(kBytesExpected);
      payload.bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    out.call.payload = std::move(payload);
  } else if (auto args = request.find("args"); args != request.end()) {
    out.call.payload = std::move(*args);
  } else {
    out.call.payload = Json::object();
  }
  return out;
}

}  // namespace

int main() {
  using velcor::Json;
  // OpenSSL's own clean-up at exit would free its locks while a runtime
  // thread may still be closing an SSH channel (which draws random bytes).
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  std::ios::sync_with_stdio(false);

  auto host = std::make_shared<velcor::AppHost>();
  host->emit = [](std::string_view label, std::string_view event, const Json& payload) {
    if (label != "main") return false;
    write_line("{\"event\":" + velcor::to_compact_json(Json(std::string(event))) +
               ",\"payload\":" + velcor::to_compact_json(payload) + "}");
    return true;
  };
  // Test-only stand-ins for the dialogs, chosen by the environment:
  //   VELCOR_BRIDGE_PICK_FILES   a JSON array of path texts, or "cancel"
  //   VELCOR_BRIDGE_PICK_FOLDER  a path text, or "cancel"
  // Unset, a pick fails the way a missing dialog service would.
  const char* files_env = std::getenv("VELCOR_BRIDGE_PICK_FILES");
  const char* folder_env = std::getenv("VELCOR_BRIDGE_PICK_FOLDER");
  std::optional<std::string> files_choice = files_env ? std::optional<std::string>(files_env) : std::nullopt;
  std::optional<std::string> folder_choice = folder_env ? std::optional<std::string>(folder_env) : std::nullopt;
  host->pick_files = [files_choice](const velcor::FileFilter& filter)
      -> std::expected<std::vector<std::string>, std::string> {
    if (!files_choice) return std::unexpected("no file dialog in the headless driver");
    if (filter.name != "PDF Files" || filter.extensions != std::vector<std::string>{"pdf"}) {
      return std::unexpected("unexpected file filter");
    }
    if (*files_choice == "cancel") return std::vector<std::string>{};
    Json list = Json::parse(*files_choice, nullptr, false);
    if (!list.is_array()) return std::unexpected("VELCOR_BRIDGE_PICK_FILES is not a JSON array");
    std::vector<std::string> out;
    for (const Json& p : list) out.push_back(p.is_string() ? p.get<std::string>() : p.dump());
    return out;
  };
  host->pick_folder = [folder_choice]() -> std::expected<std::optional<std::string>, std::string> {
    if (!folder_choice) return std::unexpected("no file dialog in the headless driver");
    if (*folder_choice == "cancel") return std::optional<std::string>{};
    return std::optional<std::string>{*folder_choice};
  };

  // Test-only address of the AI field request, so tests can answer it locally:
  //   VELCOR_TEST_AI_URL  the whole https URL in place of the hosted service's
  //   VELCOR_TEST_AI_CA   a PEM file of the CA to trust for it
  if (const char* url = std::getenv("VELCOR_TEST_AI_URL")) {
    const char* ca = std::getenv("VELCOR_TEST_AI_CA");
    host->ai_endpoint = velcor::AiEndpoint{url, ca ? ca : ""};
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = read_request(line);
    if (!request) {
      write_line("{\"error\":" + velcor::to_compact_json(Json("not a request: " + request.error())) + "}");
      continue;
    }
    velcor::Invocation call = std::move(request->call);
    const std::string id = std::move(request->id);
    call.window = velcor::WindowHandle{"main", host};
    {
      std::lock_guard lock(pending_mutex);
      ++pending;
    }
    call.responder = velcor::Responder([id](bool ok, std::string json_text) {
      write_line("{\"id\":" + id + (ok ? ",\"resolved\":" : ",\"rejected\":") + json_text + "}");
      std::lock_guard lock(pending_mutex);
      --pending;
      pending_cv.notify_all();
    });
    velcor::command_dispatcher_shim(std::move(call));
  }

  std::unique_lock lock(pending_mutex);
  pending_cv.wait(lock, [] { return pending == 0; });
  return 0;
}
