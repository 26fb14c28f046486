// Kiv_UI: the menu-bar application that works for the sync application.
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
  return app.run(argc, argv);
}
