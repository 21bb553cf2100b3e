/*
 * Wraps GTK dialogs and main-loop scheduling behind callbacks. on_main_thread queues a
 * heap-allocated job on the GLib idle loop. show_chooser and show_message create a dialog, attach
 * heap-allocated callback state to its response signal and return at once. The response handler
 * takes that state, destroys the dialog and then calls the callback. any_case_suffix_pattern
 * builds the glob each chooser filter uses.
 */
#include "platform/gtk/dialogs.hpp"

#include "lib/json.hpp"
#include "platform/gtk/glib_handles.hpp"

#include <cctype>

namespace velcor::gtk {

namespace {

// Runs the job once. Returning G_SOURCE_REMOVE removes the idle source, after which GLib calls
// delete_job to free the std::function.
gboolean run_job(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

struct ChooserState {
  std::function<void(std::optional<std::vector<std::string>>)> done;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes ownership of the ChooserState allocated in show_chooser, freeing it when the handler
  // returns. Cancel leaves chosen empty, while accepting with no local files gives an empty
  // vector.
  std::unique_ptr<ChooserState> state(static_cast<ChooserState*>(data));
  std::optional<std::vector<std::string>> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    chosen.emplace();
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it; it = it->next) {
      // Only local paths count; a selection that is a URL is left out. The path
      // goes on as the system spells it: the command leaves out what is not text.
      CharPtr path(g_file_get_path(G_FILE(it->data)));
      if (path) chosen->push_back(path.get());
    }
    g_slist_free_full(files, g_object_unref);
  }
  // The dialog is destroyed and its creation reference dropped before done runs.
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
  state->done(std::move(chosen));
}

void on_message_response(GtkDialog* dialog, gint, gpointer data) {
  // Frees the callback allocated in show_message; an empty std::function is allowed and is simply
  // not called.
  std::unique_ptr<std::function<void()>> closed(static_cast<std::function<void()>*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (*closed) (*closed)();
}

}  // namespace

void on_main_thread(std::function<void()> job) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)), delete_job);
}

// Builds a case-insensitive glob, so Png becomes *.[pP][nN][gG]. Glob metacharacters are
// bracketed, so a* becomes *.[aA][*].
std::string any_case_suffix_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '[';
      pattern += static_cast<char>(c);
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

void show_chooser(const ChooserRequest& request, std::function<void(std::optional<std::vector<std::string>>)> done) {
  const GtkFileChooserAction action =
      request.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.title ? request.title->c_str() : nullptr, nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple ? TRUE : FALSE);
  for (const FileFilter& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_suffix_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), new ChooserState{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_message(GtkWindow* parent, const std::string& title, const std::string& message, MessageKind kind,
                  const std::optional<std::string>& ok_label, std::function<void()> closed) {
  const GtkMessageType type = kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                              : kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                             : GTK_MESSAGE_INFO;
  // With an ok_label the stock OK button is left out, and the label's button returns
  // GTK_RESPONSE_OK. The message goes through %s, so percent signs in it are not read as format
  // directives.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                             ok_label ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", message.c_str());
  if (ok_label) gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label->c_str(), GTK_RESPONSE_OK);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // Modal to the window like the page's own alert, but the page script never waits for it.
  gtk_window_set_modal(GTK_WINDOW(dialog), parent != nullptr);
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new std::function<void()>(std::move(closed)));
  gtk_widget_show(dialog);
}

}  // namespace velcor::gtk
