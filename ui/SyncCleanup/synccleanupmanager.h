// The removal of the maker's older product, Kiv Sync, in two stages shown in one window: the
// uninstall (the older application ended, its bundles deleted by the auto-updater as root, its
// per-user leftovers removed here), then the clean-up of its sync folder, which the sync
// application carries out and reports. The mode in the user defaults decides which steps run and
// how much is shown. Main thread only, unless said.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "shared/IPC/mac/auserviceclient.h"
#include "sync_ui_types.h"
#include "ui/Model/metrics.h"
#include "ui/SyncCleanup/synccleanupcontroller.h"
#include "ui/SyncCleanup/synccleanupstate.h"

namespace kiv::ui {

class AppContext;

// What the removal reaches beyond itself; the defaults serve the application of `context` (its
// link and its drive's folder) and the system.
class SyncCleanupRoutes {
 public:
  using TimerId = std::uint64_t;
  explicit SyncCleanupRoutes(std::weak_ptr<AppContext> context = {}) : context_(std::move(context)) {}
  virtual ~SyncCleanupRoutes() = default;
  // The application bundles the system knows for the identifier, in its order.
  virtual std::vector<std::string> applicationURLs(const std::string& bundleIdentifier);
  // Whether the volume of the path is read-only; none when the system cannot say, with its reason
  // in `whyUnknown`.
  virtual std::optional<bool> isOnReadOnlyVolume(const std::string& path, std::string& whyUnknown);
  virtual std::string homeFolder();
  virtual bool isAutoupdaterRunning();
  // The auto-updater's service; completions on any thread.
  virtual void detectCleanup(
      const std::vector<std::string>& hints,
      std::function<void(kiv::ipc::AUServiceResult<kiv::ipc::AUCleanupDetection>)> done);
  virtual void performCleanup(
      const std::vector<std::string>& hints,
      std::function<void(kiv::ipc::AUServiceResult<kiv::ipc::AUCleanupOutcome>)> done);
  virtual std::vector<kp::process::RunningApplication> runningKivSync();
  virtual bool forceTerminate(const kp::process::RunningApplication& application);
  // The pause between two attempts to end the older application.
  virtual void waitBetweenTerminations();
  // The sync application's answers: none without a connection; a failed call throws.
  virtual std::optional<std::string> syncSysPath();
  virtual std::optional<bool> startSyncCleanup();
  virtual std::optional<bool> cleanSyncSupportFiles();
  // False without a connection; a failed call throws.
  virtual bool showPromptResponse(std::int32_t requestId, const std::string& clickedButtonName);
  virtual void removeUserLeftovers();
  virtual void sendMetric(Metrics::MetricName name, const std::string& track);
  virtual void runOnMain(std::function<void()> task);
  virtual TimerId runOnMainAfter(double seconds, std::function<void()> task);
  virtual void invalidateTimer(TimerId timer);
  virtual void showAlert(const std::string& message);
  // Opens the folder in the file viewer; false when it cannot.
  virtual bool openFolder(const std::string& path);
  virtual void activateApplication();
  // Reveals the drive's folder in the file viewer (the texts' link to it).
  virtual void openKivFolderInFinder();
  virtual SyncCleanupController& window();

 private:
  std::shared_ptr<UIToSyncConnection> syncClient() const;

  const std::weak_ptr<AppContext> context_;
};

class SyncCleanupManager {
 public:
  // The application's one manager, which it makes on first use with its routes and the mode of
  // the standard user defaults; null before. Read only by the application. Main thread.
  static std::shared_ptr<SyncCleanupManager>& shared();
  // `mode` none: the standard user defaults' mode.
  explicit SyncCleanupManager(std::shared_ptr<SyncCleanupRoutes> routes,
                              std::optional<SyncCleanupMode> mode = std::nullopt);

  // Begins detection; the rest happens later. May be called several times in one process.
  void start();
  int startCount() const { return starts_; }
  // The sync application's report of its folder clean-up.
  void handleProgress(const uiipc::SyncCleanupProgress& progress);
  // Renaming the older product's sync folder failed; the prompt is answered by the window.
  void folderRenameFailed(std::int32_t requestId);
  void showUI(const SyncCleanupUIState& state);

  // The steps, public for their tests.
  void startWithoutAutoupdater(Metrics::MetricName uninstallNeededMetric);
  void handleDetection(const kiv::ipc::AUCleanupDetection& detection);
  void startUninstall();
  bool terminateApp();
  void cacheSyncSysPath();
  void promptAutoupdaterToUninstallKivSync();
  void handleKivSyncUninstallResponse(const kiv::ipc::AUCleanupOutcome& outcome);
  void showUninstallComplete();
  void showUninstallCompleteNoSyncFolder();
  void closeTimerAction();
  void startCleanup();
  void handleUIPrimaryButton(const SyncCleanupUIState& state);
  void handleUISecondaryButton(const SyncCleanupUIState& state);
  void handleUICloseWindow(const SyncCleanupUIState& state);
  void openKivSyncRootFolderInFinder();

  // The older product's bundles, without those on read-only volumes, in the system's order.
  static std::vector<std::string> hintPaths(SyncCleanupRoutes& routes);

 private:
  std::shared_ptr<SyncCleanupRoutes> routes_;  // before the fields below, which are made with it

 public:
  const std::vector<std::string> kivSyncHintPaths;
  const bool locallyObservedDataPresent;
  bool kivSyncDataPresent;
  const SyncCleanupMode mode;
  std::int32_t requestId = -1;
  bool cachedSyncSysPathExisted = false;
  std::optional<SyncCleanupRoutes::TimerId> closeTimer;

 private:
  void send(Metrics::MetricName name);
  // The old sync folder as the sync application reports it; none without one or on failure.
  std::optional<std::string> askSyncSysPath();
  void answerRenamePrompt(const std::string& clickedButtonName);
  bool isVisibleMode() const { return SyncCleanupModes::isVisible(mode); }
  bool isCleanupMode() const { return SyncCleanupModes::isCleanup(mode); }

  int starts_ = 0;
};

}  // namespace kiv::ui
