#pragma once
// Native dialogs: file and folder choosers and the message box. Main thread only.

#include "lib/bridge.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velcor::gtk {

struct ChooserRequest {
  bool folder = false;
  bool multiple = false;
  std::optional<std::string> title;  // none: the system's default
  std::vector<FileFilter> filters;
};

// Shows a chooser without an owner window; `done` gets the chosen local paths as
// path texts, or nothing when the dialog was cancelled.
void show_chooser(const ChooserRequest& request, std::function<void(std::optional<std::vector<std::string>>)> done);

// A glob that matches `*.ext` in any letter case, for GTK 3 filters.
std::string any_case_suffix_pattern(std::string_view extension);

enum class MessageKind { info, warning, error };

// A message box over `parent`; returns at once, `closed` runs when the user dismisses it.
void show_message(GtkWindow* parent, const std::string& title, const std::string& message, MessageKind kind,
                  const std::optional<std::string>& ok_label, std::function<void()> closed);

}  // namespace velcor::gtk
