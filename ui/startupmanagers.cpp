#include "ui/startupmanagers.h"

#include "ui/appdelegate.h"

namespace kiv::ui {

AppUpdateManager& AppUpdateManager::shared() {
  static AppUpdateManager manager;
  return manager;
}

void AppUpdateManager::checkForUpdateAtLaunch(AppDelegate& delegate) {
  delegate.connectEngineIPC();
  delegate.finishInit(false);
}

}  // namespace kiv::ui
