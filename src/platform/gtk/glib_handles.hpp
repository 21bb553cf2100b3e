#pragma once
// Owning handles for the GLib and GObject values the window layer holds.

#include <glib-object.h>

#include <functional>
#include <memory>
#include <string>

namespace velcor::gtk {

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

// Takes a new reference (for objects the caller does not own yet).
template <class T>
ObjectPtr<T> ref_object(T* object) {
  return ObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using CharPtr = std::unique_ptr<char, GFree>;

struct ErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Runs `job` on the GTK main thread from an idle callback; callable from any thread.
void on_main_thread(std::function<void()> job);

}  // namespace velcor::gtk
