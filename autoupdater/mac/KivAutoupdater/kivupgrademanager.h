// The auto-updater's central object: its settings and metrics, the start of the recurring update
// check, the check itself with the manifest's rules, the SIGTERM handling and the orderly stop.
// Everything runs on the main run loop's thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "autoupdater/mac/KivAutoupdater/Install/aupackageinstaller.h"
#include "autoupdater/mac/KivAutoupdater/aumetrics.h"
#include "autoupdater/mac/KivAutoupdater/aupromptmanager.h"
#include "autoupdater/mac/KivAutoupdater/ausettings.h"
#include "autoupdater/mac/KivAutoupdater/kivupgradeinfo.h"
#include "platform/dispatch/runloop.h"
#include "platform/net/urlsession.h"
#include "shared/mac/kqversionnumber.h"

namespace kiv::au {

inline constexpr std::int32_t kGracePeriodForUpgradeCheck = 2;
// The largest manifest read, from a file or a server; a longer one fails the check.
inline constexpr std::size_t kMaxManifestBytes = 4 << 20;

class KIVUpgradeManager : public MetricsHelper,
                          public kiv::autoupdater::AUPackageInstallerHost,
                          public AUPromptManagerDelegate {
 public:
  using UpgradeInfoPtr = std::shared_ptr<KIVUpgradeInfo>;
  // What the check asks of the prompt state and of the programs: the prompt manager's unless a
  // test replaces them; each one left empty does nothing. The download and the installation go to the package
  // installer unless a hook takes them.
  struct Hooks {
    std::function<UpgradeInfoPtr()> cachedUpgradeInfo;  // the pending update, or null
    std::function<void()> clearUpdatePromptState;
    std::function<pid_t()> getKivUIPid;  // -1 when the menu-bar application does not run
    std::function<void(UpgradeInfoPtr)> promptForUpdate;
    std::function<void(UpgradeInfoPtr)> updateWithoutPrompting;
    std::function<void(UpgradeInfoPtr)> beginDownloadAndUpdate;
    std::function<void(bool)> checkForInstallSuccess;
    std::function<void()> relaunchKiv;
  };

  // The metrics library is started here, with the device identifier known by now.
  KIVUpgradeManager(std::shared_ptr<kp::UserDefaults> defaults, std::shared_ptr<KQBundle> bundle,
                    std::shared_ptr<kiv::platform::dispatch::RunLoop> mainLoop);
  ~KIVUpgradeManager() override;
  KIVUpgradeManager(const KIVUpgradeManager&) = delete;
  KIVUpgradeManager& operator=(const KIVUpgradeManager&) = delete;

  // SIGTERM must be blocked in every thread before this (the entry point does it first thing); it
  // is then read on the main loop, which runs shutdownAU().
  void installSigTermHandler();
  void startUpgradeCheckTimer();
  // Records the stop, runs the shutdown handler and ends the process with 0 (through exitProcess).
  void shutdownAU();
  void checkForPreviousCrash();
  KQVersionNumber currentVersionNumber() const;
  std::optional<std::string> getUpdateTrackName() const override;

  // The update check. `now` is monotonic seconds (the clock's own when absent).
  void checkForUpgrade(std::optional<double> now = std::nullopt);
  bool tooSoonToCheck(std::optional<double> now) const;
  void downloadUpdateData(std::function<void(std::optional<std::string>)> completion);
  void processUpdateData(const std::optional<std::string>& data);
  UpgradeInfoPtr parseUpdateData(const std::string& data);
  const nlohmann::json* getTrackInfoFromPlatform(const nlohmann::json& mac) const;
  UpgradeInfoPtr createUpdateInfo(const nlohmann::json* entry);
  UpgradeInfoPtr actionableUpdateData(UpgradeInfoPtr update);
  void promptKivUIForUpdateIfUIRunning(UpgradeInfoPtr update);

  // The package installer's side.
  void recordMetric(const std::string& name) override;
  kiv::platform::net::UrlRequest requestWithURL(const std::string& url) override;
  void setAUIsRunning(bool running) override;
  bool hasConsoleUser() override;
  void promptKivUIForUpdateIfUIRunning(const kiv::autoupdater::AUPackageUpdate& update) override;
  std::optional<std::string> legacyCachedUpdateVersion() override;
  std::optional<kiv::autoupdater::AUPackageUpdate> cachedUpgradeInfo() override;
  void clearUpdatePromptState() override;
  void relaunchKiv() override;
  std::optional<std::string> currentVersion() override;

  // The prompt manager's side: install the accepted update now.
  void userAcceptedUpdate(std::shared_ptr<KIVUpgradeInfo> update) override;

  AUPromptManager& promptManager() { return *promptManager_; }

  kiv::autoupdater::AUPackageInstaller& packageInstaller() { return *installer_; }
  AUSettings& settings() { return settings_; }
  std::uint32_t networkFailureCount() const { return mNetworkFailureCount_; }

  Hooks hooks;
  std::function<void()> shutdownHandler;
  // Ends the process; tests record the status instead.
  std::function<void(int)> exitProcess;

 private:
  static double monotonicNow();

  std::uint32_t mNetworkFailureCount_ = 0;
  AUSettings settings_;
  std::shared_ptr<KQBundle> bundle_;
  std::shared_ptr<kiv::platform::dispatch::RunLoop> mainLoop_;
  std::optional<std::string> lastMetrickedFoundVersion_;
  std::unique_ptr<kiv::platform::net::UrlSession> urlSession_;
  std::string installerFolderPath_ = kAUUpdateInstallPath;
  double lastCheckTime_ = 0;
  std::unique_ptr<kiv::autoupdater::AUPackageInstaller> installer_;
  std::unique_ptr<AUPromptManager> promptManager_;
  int sigTermFd_ = -1;
  std::optional<kiv::platform::dispatch::RunLoop::SourceId> sigTermSource_;
};

}  // namespace kiv::au
