// Owners of GLib's reference-counted objects and of its errors, for the gtk backend's C calls.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>

namespace kiv::platform::ui::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) {
      g_object_unref(object);
    }
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// The error's message (or "unknown error"), the error freed.
inline std::string takeErrorMessage(GError*& error) {
  std::string message = error ? error->message : "unknown error";
  g_clear_error(&error);
  return message;
}

}  // namespace kiv::platform::ui::gtk
