#include "platform/ui/gtk/sessionbus.h"

#include <cstdio>

namespace kiv::platform::ui::gtk {

SessionBus& SessionBus::shared() {
  static auto* bus = new SessionBus;  // lives as long as the process: callbacks may come late
  return *bus;
}

void SessionBus::connect() {
  if (started_) {
    return;
  }
  started_ = true;
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, &SessionBus::connected, this);
}

void SessionBus::connected(GObject*, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<SessionBus*>(data);
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_finish(result, &error);
  if (!connection) {
    std::fprintf(stderr, "Kiv_UI: no session bus, the desktop's services are out of reach: %s\n",
                 error ? error->message : "unknown error");
    g_clear_error(&error);
  } else {
    // The process goes on when the bus goes away; the services then fail their calls.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
  }
  self->connection_ = connection;
  self->settled_ = true;
  auto waiting = std::move(self->waiting_);
  for (auto& use : waiting) {
    use(connection);
  }
}

void SessionBus::with(std::function<void(GDBusConnection*)> use) {
  connect();
  if (settled_) {
    use(connection_.load());
    return;
  }
  waiting_.push_back(std::move(use));
}

}  // namespace kiv::platform::ui::gtk
