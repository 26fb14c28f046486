// The menu-bar application's end of the conversation with the auto-updater: it hears the
// auto-updater's "update available" notification, checks the version it carries and hands the
// update to the silent schedule; it sends the answer the auto-updater waits for; and it wraps the
// three update requests of the service's client that the update managers need. It also names the
// in-process notification by which the managers tell the windows that an update is on offer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "platform/distnotify/distnotify.h"
#include "shared/IPC/mac/auserviceclient.h"
#include "shared/mac/aupromptdefinitions.h"

namespace kiv::ui {

class AppManagers;

// Made once by the application delegate at launch, on the main thread, and kept to the end.
class AUIPCHandler {
 public:
  // Posted on the application's own notification center (never distributed).
  static constexpr const char* updateIsAvailable = "auipchandler.updateavailable";

  // Observes the announcement from now on: the test names when the process was started with
  // "UI_Testing", else the auto-updater's. An announcement goes to the update managers of
  // `managers` (none: it is dropped). `client` null: the process's client.
  explicit AUIPCHandler(std::weak_ptr<AppManagers> managers = {},
                        kiv::ipc::AUServiceClient* client = nullptr);
  ~AUIPCHandler();
  AUIPCHandler(const AUIPCHandler&) = delete;
  AUIPCHandler& operator=(const AUIPCHandler&) = delete;

  // The observer, on the main thread.
  void receiveUpdateAvailable(const kp::distnotify::Notification& notification);
  // Asks the auto-updater to install as soon as the user's programs have quit; the handler gets
  // false when it acknowledged, true when not, once, on the main thread.
  void notifyQuitForUpdate(std::function<void(bool failed)> handler);
  void notifyUpdateAvailableReceived();
  void notifyClearUpdateInfoAfterInstallSuccess();
  void notifyExpectSilentUpdate();

  // Whether the version text is one the auto-updater announces: three groups of at most 3, 3 and
  // 4 digits.
  bool isWellFormedVersion(const std::string& version) const;

 private:
  const std::weak_ptr<AppManagers> managers_;
  kiv::ipc::AUServiceClient& client_;
  std::optional<std::regex> versionRegex_;
  bool uiTesting_;
  std::string noteUpdateAvailable_;
  std::string noteUpdateAvailableAck_;
  std::optional<kp::distnotify::Center::Token> token_;
};

}  // namespace kiv::ui
