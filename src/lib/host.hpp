#pragma once
// What the command bodies need of their host: the calling window, the events it
// can send and the dialogs it can show, and the shape of a command's answer.
// The bridge includes this header too; it never includes the commands' own.

#include "lib/json.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velcor {

// Success value (written as compact JSON) or failure text (sent unchanged).
using CommandResult = std::expected<Json, std::string>;

struct FileFilter {
  std::string name;                     // "PDF Files"
  std::vector<std::string> extensions;  // {"pdf"}
};

// Where the AI field request goes instead of the hosted service. Only the headless
// test driver sets one; the window layer never does.
struct AiEndpoint {
  std::string url;      // the whole https URL
  std::string ca_file;  // a PEM file of the CA to trust for it
};

// What the window layer (or the headless driver) lends to the commands.
struct AppHost {
  // Sends an event to the window with this label; false when no such window is open.
  std::function<bool(std::string_view label, std::string_view event, const Json& payload)> emit;
  // Modal pickers, called from the blocking pool. A cancelled pick gives an empty list / nullopt.
  std::function<std::expected<std::vector<std::string>, std::string>(const FileFilter&)> pick_files;
  std::function<std::expected<std::optional<std::string>, std::string>()> pick_folder;
  std::optional<AiEndpoint> ai_endpoint;
};

// The window of the web view that made a call.
struct WindowHandle {
  std::string label;
  std::shared_ptr<const AppHost> host;
  // The page that made it, numbered upward from 1 by the window layer; 0 for
  // a caller without pages (the headless driver). What it read goes with it.
  std::uint64_t page = 0;

  // Dropped (false) when the window is not open or no host is attached.
  bool emit(std::string_view event, const Json& payload) const;
};

}  // namespace velcor
