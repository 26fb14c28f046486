// Kiv_UI: the menu-bar application that works for the sync application.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/defaults/userdefaults.h"
#include "platform/ui/core/application.h"
#include "platform/ui/headless/driverserver.h"
#include "ui/appdelegate.h"

int main(int argc, char** argv) {
  auto& app = kiv::platform::ui::Application::shared();
  kp::UserDefaults::setArguments(std::vector<std::string>(argv, argv + argc));
  // A test drives the headless view layer through this socket.
  auto driver = kiv::platform::ui::headless::DriverServer::fromEnvironment();
  auto delegate = std::make_shared<kiv::ui::AppDelegate>();
  app.setDelegate(delegate);
  const int status = app.run(argc, argv);
  // The link's server and watcher threads may still run: end without the static destructors that
  // they could still be using.
  std::fflush(nullptr);
  std::_Exit(status);
}
