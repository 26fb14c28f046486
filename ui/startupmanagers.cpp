#include "ui/startupmanagers.h"

#include "platform/defaults/userdefaults.h"
#include "platform/foundation/bundle.h"
#include "shared/logging/lumlog.h"
#include "shared/mac/kqversionnumber.h"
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

std::optional<std::string> AppUpdateManager::currentVersionString() {
  const auto bundle = kp::Bundle::main();
  const auto version = bundle ? bundle->info("CFBundleShortVersionString") : std::nullopt;
  const std::string* text = version ? version->get<std::string>() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

bool AppUpdateManager::updateIsAvailable() {
  bool available = false;
  const auto own = currentVersionString();
  if (!own) {
    LUM_LOG_ERROR << "App is missing version information!";
  } else if (auto suite = kp::UserDefaults::suite("com.kiv.desktop")) {
    if (auto update = suite->string("UpdateVersion")) {
      available = KQVersionNumber(update).compare(KQVersionNumber(own)) > 0;
    }
  }
  LUM_LOG_INFO << "updateIsAvailable is " << (available ? "true" : "false");
  return available;
}

}  // namespace kiv::ui
