// The auto-updater's side of the conversation with the programs in the user's session: the
// announced update (the prompt state), the update-available and launch notifications, the
// requests of its clients, the wait for the programs to quit before an installation and their
// forced stop when the menu-bar application does not answer. Everything runs on the main run
// loop's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "autoupdater/mac/KivAutoupdater/aumetrics.h"
#include "autoupdater/mac/KivAutoupdater/auwaitforprocess.h"
#include "autoupdater/mac/KivAutoupdater/kivupgradeinfo.h"
#include "platform/defaults/userdefaults.h"
#include "platform/dispatch/runloop.h"
#include "shared/IPC/kqnotificationretry.h"
#include "shared/mac/aupromptdefinitions.h"

namespace kiv::au {

inline constexpr double KQNotificationUpdateAvailableRetryDefaultWaitSeconds = 15.0;
inline constexpr std::uint64_t KQNotificationUpdateAvailableRetryDefaultMaximumNumberOfRetries = 4;

// Receives the update once it may be installed now: the update manager.
class AUPromptManagerDelegate {
 public:
  virtual ~AUPromptManagerDelegate() = default;
  virtual void userAcceptedUpdate(std::shared_ptr<KIVUpgradeInfo> update) = 0;
};

// The waits of the notifications and of the quit chain; tests shorten them.
struct AUPromptTiming {
  double updateAvailableWaitSeconds = KQNotificationUpdateAvailableRetryDefaultWaitSeconds;
  std::uint64_t updateAvailablePosts = KQNotificationUpdateAvailableRetryDefaultMaximumNumberOfRetries;
  double launchWaitSeconds = kiv::ipc::KQNotificationRetryDefaultWaitSeconds;
  std::uint64_t launchPosts = kiv::ipc::KQNotificationRetryDefaultMaximumNumberOfRetries;
  double quitWaitTimeout = kAUDefaultQuitWaitTimeout;
  // How long a forced stop waits for a killed program to be gone before the next step.
  std::chrono::milliseconds killedExitWait{5000};

  // The waits multiplied by the factor in KIV_AU_TIME_SCALE, a number above 0 and at most 1, so
  // that a test run of the daemon goes through a minute's offer in a second; the standard waits
  // without it or with any other value.
  static AUPromptTiming fromEnvironment();
};

class AUPromptManager {
 public:
  // `notificationManager` null: a manager of its own on the default center, made on first use,
  // that takes the answers of the console user's programs too.
  AUPromptManager(const MetricsHelper* metricsHelper, std::shared_ptr<kp::UserDefaults> userDefaults,
                  std::shared_ptr<kp::dispatch::RunLoop> loop,
                  kiv::ipc::KQNotificationRetryManager* notificationManager = nullptr,
                  AUPromptTiming timing = {});
  ~AUPromptManager();
  AUPromptManager(const AUPromptManager&) = delete;
  AUPromptManager& operator=(const AUPromptManager&) = delete;

  // Not owned; it outlives this manager.
  AUPromptManagerDelegate* updateDelegate = nullptr;
  void setTiming(const AUPromptTiming& timing) { timing_ = timing; }
  void setNotificationManager(kiv::ipc::KQNotificationRetryManager* manager) {
    notificationManager_ = manager;
  }

  // Prompt state.
  bool cachedUpdateAvailable();
  std::shared_ptr<KIVUpgradeInfo> cachedUpgradeInfo();
  void savePromptState(const KIVUpgradeInfo& update);
  void clearUpdatePromptState();

  // Offers.
  void promptForUpdate(std::shared_ptr<KIVUpgradeInfo> update);
  void updateWithoutPrompting(std::shared_ptr<KIVUpgradeInfo> update);
  void relaunchKiv();

  // The clients' requests.
  void handleUpdateOnQuitRequest();
  void handleClearUpdateInfoRequest();
  void handleExpectSilentUpdateRequest();
  void handleClearIsKivUIRunningRequest();

  // The quit chain and the forced stop.
  void startWaitForUIToQuit();
  void startWaitForKivToQuit();
  void startWaitForTarnelToQuit();
  void checkUpgradeInfoAndAcceptUpdate();
  bool stopProcessWithPid(pid_t pid, const std::string& processName);
  bool stopKivUIProcess();
  bool stopKivEngineProcess();
  bool stopKivTarnelProcess();
  void stopKivProcesses();
  // Whether a quit chain is under way.
  bool isWaitingForQuit() const { return quitChainActive_; }

  // The programs; -1 when not running.
  static pid_t getKivEnginePid();
  static pid_t getKivTarnelPid();
  static pid_t getKivUIPid();
  static bool doesKivUIExist(const std::string& bundlePath);
  // Whether `uid` is the user logged in at the console.
  static bool isConsoleUser(uid_t uid);

  void processRetryHandler(const std::shared_ptr<kiv::ipc::KQNotificationRetry>& retry, bool timedOut,
                           const std::optional<kp::distnotify::Notification>& notification);
  MetricsDict dictionaryForTimeoutMetricOnApp(const std::string& name);

 private:
  kiv::ipc::KQNotificationRetryManager& notifications();
  void record(const std::string& name, const std::optional<MetricsDict>& keyValues = std::nullopt);
  // One step of the quit chain: waits for `pid` and then runs `next`; a time-out ends the chain.
  void startWait(const char* step, pid_t pid, const char* timedOutMessage, const char* appName,
                 void (AUPromptManager::*next)());
  void endQuitChain();

  const MetricsHelper* metricsHelper_;
  std::shared_ptr<kp::UserDefaults> userDefaults_;
  std::shared_ptr<kp::dispatch::RunLoop> loop_;
  kiv::ipc::KQNotificationRetryManager* notificationManager_;
  std::unique_ptr<kiv::ipc::KQNotificationRetryManager> ownNotificationManager_;
  AUPromptTiming timing_;
  std::shared_ptr<AUWaitForProcess> waiter_;
  bool quitChainActive_ = false;
  // Let go at destruction, so that an outcome arriving later does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kiv::au
