// Kiv_UI: the menu-bar application that works for the sync application.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/defaults/userdefaults.h"
#include "platform/process/process.h"
#include "platform/ui/core/application.h"
#include "platform/ui/headless/driverserver.h"
#include "ui/App/appdelegate.h"
#ifdef KIV_UI_HAS_GTK
#include "platform/ui/gtk/gtkbackend.h"
#endif

namespace {

// KIV_UI_BACKEND: "headless" (the default) keeps the windows for a test driver; "gtk" also draws
// them, in a build with the gtk backend. False when the chosen backend cannot run.
bool startBackend([[maybe_unused]] int& argc, [[maybe_unused]] char**& argv) {
  const char* chosen = std::getenv("KIV_UI_BACKEND");
  const std::string backend = chosen && *chosen ? chosen : "headless";
  if (backend == "headless") {
    return true;
  }
  if (backend == "gtk") {
#ifdef KIV_UI_HAS_GTK
    std::string error;
    if (kiv::platform::ui::gtk::start(argc, argv, error)) {
      return true;
    }
    std::fprintf(stderr, "Kiv_UI: the gtk backend cannot start: %s\n", error.c_str());
#else
    std::fprintf(stderr, "Kiv_UI: this build has no gtk backend (configure with -DKIV_BUILD_GTK=ON)\n");
#endif
    return false;
  }
  std::fprintf(stderr, "Kiv_UI: unknown KIV_UI_BACKEND \"%s\" (headless or gtk)\n", backend.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The auto-updater admits this program as the maker's: no process of the user may take it over.
  kiv::platform::process::hardenRuntime();
  auto& app = kiv::platform::ui::Application::shared();
  if (!startBackend(argc, argv)) {
    return 2;
  }
  kp::UserDefaults::setArguments(std::vector<std::string>(argv, argv + argc));
  // A test drives the headless view layer through this socket.
  auto driver = kiv::platform::ui::headless::DriverServer::fromEnvironment();
  auto delegate = kiv::ui::AppDelegate::create();
  app.setDelegate(delegate);
  const int status = app.run(argc, argv);
  // The link's server and watcher threads may still run: end without the static destructors that
  // they could still be using.
  std::fflush(nullptr);
  std::_Exit(status);
}
