// The desktop session's message bus, as the desktop services of the gtk backend reach it: one
// connection, made without waiting, which every service shares.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <vector>

namespace kiv::platform::ui::gtk {

// How long a call to another program of the session may take before it counts as failed. Calls
// never wait on the main thread: their answers come back through GLib's main context.
inline constexpr int kSessionCallTimeoutMs = 3000;

// Main thread only, but connection().
class SessionBus {
 public:
  static SessionBus& shared();

  // Starts connecting (once); later calls do nothing.
  void connect();
  // Runs `use` with the connection once it is made, or with null when there is none (no session
  // bus); at once when that is known already, later on the main thread otherwise.
  void with(std::function<void(GDBusConnection*)> use);
  // The connection, or null while there is none (yet). Any thread.
  GDBusConnection* connection() const { return connection_.load(); }

 private:
  SessionBus() = default;
  static void connected(GObject* source, GAsyncResult* result, gpointer self);

  bool started_ = false;
  bool settled_ = false;
  std::atomic<GDBusConnection*> connection_{nullptr};
  std::vector<std::function<void(GDBusConnection*)>> waiting_;
};

}  // namespace kiv::platform::ui::gtk
