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
#include <iostream>
#include <mutex>
#include <string>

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

}  // namespace

int main() {
  using velcor::Json;
  std::ios::sync_with_stdio(false);

  auto host = std::make_shared<velcor::AppHost>();
  host->emit = [](std::string_view label, std::string_view event, const Json& payload) {
    if (label != "main") return false;
    write_line("{\"event\":" + velcor::to_compact_json(Json(std::string(event))) +
               ",\"payload\":" + velcor::to_compact_json(payload) + "}");
    return true;
  };
  host->pick_files = [](const velcor::FileFilter&) -> std::expected<std::vector<std::string>, std::string> {
    return std::unexpected("no file dialog in the headless driver");
  };
  host->pick_folder = []() -> std::expected<std::optional<std::string>, std::string> {
    return std::unexpected("no file dialog in the headless driver");
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json request = Json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      write_line("{\"error\":" + velcor::to_compact_json(Json("not a request: " + line)) + "}");
      continue;
    }
    std::string id = velcor::to_compact_json(request.value("id", Json()));

    velcor::Invocation call;
    call.command = request["cmd"].get<std::string>();
    if (request.contains("bytes")) {
      velcor::BytesPayload bytes;
      for (const Json& b : request["bytes"]) bytes.bytes.push_back(b.get<std::uint8_t>());
      call.payload = std::move(bytes);
    } else {
      call.payload = request.value("args", Json::object());
    }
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
