/*
 * Drives the removal as a chain of callbacks. start() asks the auto-updater what is installed; its
 * answer leads to an uninstall, to a folder clean-up alone, or to nothing, depending on the mode.
 * The uninstall's outcome and the sync application's progress reports then come back in through
 * the handlers, and showUI() turns each step into a window state. The window's buttons lead back
 * into the manager. cacheSyncSysPath() has to run before an uninstall or clean-up starts, because
 * later steps use the flag it sets to choose what to show. Outside effects go through
 * SyncCleanupRoutes, whose virtual methods can be replaced.
 */
#include "ui/SyncCleanup/synccleanupmanager.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/defaults/userdefaults.h"
#include "platform/foundation/paths.h"
#include "platform/process/applications.h"
#include "platform/ui/core/alert.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/workspace.h"
#include "shared/logging/lumlog.h"
#include "shared/mac/kivprograms.h"
#include "shared/mac/kqprocess.h"
#include "ui/IPC/syncipc.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/fileurl.h"
#include "ui/Model/localizedstrings.h"
#include "ui/SyncCleanup/kivsyncuseruninstall.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;
using Identifier = SyncCleanupUIState::Identifier;
using Style = SyncUninstallerButton::Style;
using kiv::ipc::AUServiceError;

namespace {

// Appended directly to the home folder, so the leading slash is needed.
constexpr const char* kSyncDatabase = "/Library/Application Support/Kiv/Kiv Sync/sync.db";
// With the default pause of 2 seconds after each attempt, terminateApp() can hold its caller for
// about 20 seconds.
constexpr int kTerminateAttempts = 10;
constexpr double kResultDelaySeconds = 2.0;
constexpr double kCloseDelaySeconds = 3.0;

// For log lines only: two paths give ["/a", "/b"] and no paths give []. Quotes inside a path are
// not escaped, so the text is not meant to be parsed.
std::string listed(const std::vector<std::string>& paths) {
  std::string text = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    text += (i == 0 ? "\"" : ", \"") + paths[i] + "\"";
  }
  return text + "]";
}

const char* truth(bool value) {
  return value ? "true" : "false";
}

// The routes, once the manager's making is logged: its first line comes before the look-ups.
std::shared_ptr<SyncCleanupRoutes> announced(std::shared_ptr<SyncCleanupRoutes> routes) {
  LUM_LOG_INFO << "SyncCleanupManager init";
  return routes;
}

// stat() follows symbolic links, so a link to a folder counts as a folder. An empty path, a
// missing one or one that cannot be read counts as no folder.
bool directoryExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> SyncCleanupRoutes::applicationURLs(const std::string& bundleIdentifier) {
  return kp::process::applicationURLs(bundleIdentifier);
}

std::optional<bool> SyncCleanupRoutes::isOnReadOnlyVolume(const std::string& path, std::string& whyUnknown) {
  const auto readOnly = kp::process::isOnReadOnlyVolume(path);
  if (!readOnly) {
    // Read at once: the next call may change errno.
    whyUnknown = std::strerror(errno);
  }
  return readOnly;
}

std::string SyncCleanupRoutes::homeFolder() {
  return kp::homeFolder().string();
}

bool SyncCleanupRoutes::isAutoupdaterRunning() {
  return KQProcess::isProcessRunning(kKivAutoupdaterProcessName);
}

void SyncCleanupRoutes::detectCleanup(
    const std::vector<std::string>& hints,
    std::function<void(kiv::ipc::AUServiceResult<kiv::ipc::AUCleanupDetection>)> done) {
  kiv::ipc::AUServiceClient::shared().detectCleanup(kiv::ipc::AUCleanupTargetKivSync, hints, std::move(done));
}

void SyncCleanupRoutes::performCleanup(
    const std::vector<std::string>& hints,
    std::function<void(kiv::ipc::AUServiceResult<kiv::ipc::AUCleanupOutcome>)> done) {
  kiv::ipc::AUServiceClient::shared().performCleanup(kiv::ipc::AUCleanupTargetKivSync, hints,
                                                     std::move(done));
}

std::vector<kp::process::RunningApplication> SyncCleanupRoutes::runningKivSync() {
  return kp::process::runningApplications(kiv::ipc::AUServiceKivSyncBundleIdentifier);
}

bool SyncCleanupRoutes::forceTerminate(const kp::process::RunningApplication& application) {
  return kp::process::forceTerminate(application);
}

void SyncCleanupRoutes::waitBetweenTerminations() {
  // Blocks the calling thread; no events are handled on it meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

// None means there was no connection to ask. With a connection the result always holds a string,
// which stays empty if the call does not fill it in, so callers still have to check the path. An
// exception from the call passes through to the caller.
std::optional<std::string> SyncCleanupRoutes::syncSysPath() {
  const auto client = syncClient();
  if (!client) {
    return std::nullopt;
  }
  std::string path;
  client->call([&](auto& c) { c.syncSysPath(path); });
  return path;
}

std::optional<bool> SyncCleanupRoutes::startSyncCleanup() {
  const auto client = syncClient();
  if (!client) {
    return std::nullopt;
  }
  return client->call([](auto& c) { return c.startSyncCleanup(); });
}

std::optional<bool> SyncCleanupRoutes::cleanSyncSupportFiles() {
  const auto client = syncClient();
  if (!client) {
    return std::nullopt;
  }
  return client->call([](auto& c) { return c.cleanSyncSupportFiles(); });
}

// True says only that the call was made without throwing, not what the sync application did with
// the answer.
bool SyncCleanupRoutes::showPromptResponse(std::int32_t requestId, const std::string& clickedButtonName) {
  const auto client = syncClient();
  if (!client) {
    return false;
  }
  uiipc::PromptResponse response;
  response.__set_clickedButtonName(clickedButtonName);
  client->call([&](auto& c) { c.showPromptResponse(requestId, response); });
  return true;
}

void SyncCleanupRoutes::removeUserLeftovers() {
  KivSyncUserUninstall::run();
}

void SyncCleanupRoutes::sendMetric(Metrics::MetricName name, const std::string& track) {
  Metrics::send(context_, name, {{Metrics::MetricParam::track, track}}, 1);
}

void SyncCleanupRoutes::runOnMain(std::function<void()> task) {
  kpui::Application::shared().performOnMain(std::move(task));
}

// The cast is needed because a duration counted in fractional seconds does not convert implicitly
// to the clock's whole ticks. The returned id is what invalidateTimer() takes.
SyncCleanupRoutes::TimerId SyncCleanupRoutes::runOnMainAfter(double seconds, std::function<void()> task) {
  return kpui::Application::shared().mainLoop().addTimer(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)),
      false, std::move(task));
}

void SyncCleanupRoutes::invalidateTimer(TimerId timer) {
  kpui::Application::shared().mainLoop().removeSource(timer);
}

void SyncCleanupRoutes::showAlert(const std::string& message) {
  kpui::Alert alert;
  alert.messageText = message;
  alert.runModal();
}

bool SyncCleanupRoutes::openFolder(const std::string& path) {
  const auto url = fileURLForPath(path, true);
  return url && kpui::Workspace::shared().openURL(*url);
}

// Null when the application context is gone, when it has no sync link yet, or when that link has
// no client. Callers hold the returned shared pointer during their call, so the connection object
// outlives it even if the link drops its own reference.
std::shared_ptr<UIToSyncConnection> SyncCleanupRoutes::syncClient() const {
  const auto delegate = context_.lock();
  return delegate && delegate->syncIPC() ? delegate->syncIPC()->client() : nullptr;
}

void SyncCleanupRoutes::openKivFolderInFinder() {
  if (const auto delegate = context_.lock()) {
    delegate->openKivFolderInFinder();
  }
}

void SyncCleanupRoutes::activateApplication() {
  kpui::Application::shared().activate(true);
}

SyncCleanupController& SyncCleanupRoutes::window() {
  return SyncCleanupController::shared();
}

// The slot is empty until the application fills it. The callbacks and timers below capture a plain
// `this`, so a manager has to outlive whatever it has started.
std::shared_ptr<SyncCleanupManager>& SyncCleanupManager::shared() {
  static auto* manager = new std::shared_ptr<SyncCleanupManager>;  // never destroyed: timers may fire late
  return *manager;
}

// Static and given its routes, because the constructor calls it while the members are still being
// initialised.
std::vector<std::string> SyncCleanupManager::hintPaths(SyncCleanupRoutes& routes) {
  const std::string bundleIdentifier = kiv::ipc::AUServiceKivSyncBundleIdentifier;
  LUM_LOG_INFO << "bundleIdentifier=" << bundleIdentifier;
  const auto urls = routes.applicationURLs(bundleIdentifier);
  if (!urls.empty()) {
    LUM_LOG_INFO << "urls: " << listed(urls);
  }
  std::vector<std::string> hints;
  for (const auto& url : urls) {
    std::string whyUnknown;
    const auto readOnly = routes.isOnReadOnlyVolume(url, whyUnknown);
    if (!readOnly) {
      // Unknown counts as writable: the path stays a hint.
      LUM_LOG_ERROR << "Error checking " << url << ": " << whyUnknown;
    } else if (*readOnly) {
      LUM_LOG_INFO << "Skipping " << url << " because its volume is read-only";
      // A bundle on a read-only volume cannot be deleted, so passing it on would ask for an
      // uninstall that cannot succeed.
      continue;
    }
    hints.push_back(url);
  }
  return hints;
}

// Members are initialised in the order the class declares them, not in the order written here:
// routes_ comes first because the hints and the database check use it. The parameter `mode` hides
// the member of that name, hence this->mode in the body.
SyncCleanupManager::SyncCleanupManager(std::shared_ptr<SyncCleanupRoutes> routes,
                                       std::optional<SyncCleanupMode> mode)
    : routes_(announced(std::move(routes))),
      kivSyncHintPaths(hintPaths(*routes_)),
      locallyObservedDataPresent([this] {
        LUM_LOG_INFO << "kivSyncHintPaths: " << listed(kivSyncHintPaths);
        const std::string path = routes_->homeFolder() + kSyncDatabase;
        // With an error code the check does not throw: a path that cannot be examined counts as
        // absent.
        std::error_code ec;
        const bool exists = std::filesystem::exists(path, ec);
        LUM_LOG_INFO << "locallyObservedDataPresent = " << truth(exists) << ": " << path;
        return exists;
      }()),
      kivSyncDataPresent(locallyObservedDataPresent),
      mode(mode ? *mode : SyncCleanupModes::fromDefaults(kp::UserDefaults::standard().get())) {
  LUM_LOG_INFO << "mode = " << SyncCleanupModes::caseName(this->mode) << " ("
               << static_cast<std::int64_t>(this->mode) << ")";
}

// Each metric carries the mode's number as its track, so the same event can be told apart by mode.
void SyncCleanupManager::send(Metrics::MetricName name) {
  routes_->sendMetric(name, std::to_string(static_cast<std::int64_t>(mode)));
}

// Counts the call even when the mode is disabled. Nothing is removed here: the method picks a
// route and returns, and the work goes on in handleDetection() or startWithoutAutoupdater().
void SyncCleanupManager::start() {
  ++starts_;
  LUM_LOG_INFO << "SyncCleanupManager start";
  if (mode == SyncCleanupMode::disabled) {
    LUM_LOG_INFO << "Disabled";
    return;
  }
  if (!routes_->isAutoupdaterRunning()) {
    LUM_LOG_WARNING << "Autoupdater is not running";
    startWithoutAutoupdater(Metrics::MetricName::kivSyncCleanupUninstallFailedAutoupdaterNotRunning);
    return;
  }
  LUM_LOG_INFO << "Asking AU what Kiv Sync is installed, hints: " << listed(kivSyncHintPaths);
  routes_->detectCleanup(
      kivSyncHintPaths, [this](kiv::ipc::AUServiceResult<kiv::ipc::AUCleanupDetection> result) {
        // The completion may arrive on any thread, while the fields and the window belong to the
        // main one, so the result is moved over before anything is decided.
        routes_->runOnMain([this, result = std::move(result)] {
          if (const auto* error = std::get_if<AUServiceError>(&result)) {
            LUM_LOG_ERROR << "AU did not report what Kiv Sync is installed: " << error->description();
            startWithoutAutoupdater(
                Metrics::MetricName::kivSyncCleanupUninstallFailedAutoupdaterNotResponsive);
            return;
          }
          handleDetection(std::get<kiv::ipc::AUCleanupDetection>(result));
        });
      });
}

// The way on when the auto-updater is absent or gives no answer. Any hint means there are bundles
// only it can remove, so the method reports the given metric and stops, without cleaning the
// folder of an application that is still installed. Without hints, the folder clean-up can go
// ahead alone if the mode includes it and data was seen.
void SyncCleanupManager::startWithoutAutoupdater(Metrics::MetricName uninstallNeededMetric) {
  if (!kivSyncHintPaths.empty()) {
    LUM_LOG_WARNING << "Kiv Sync looks installed but the Autoupdater cannot remove it";
    send(uninstallNeededMetric);
    return;
  }
  if (isCleanupMode() && kivSyncDataPresent) {
    cacheSyncSysPath();
    startCleanup();
    return;
  }
  LUM_LOG_INFO << "Nothing to do for " << SyncCleanupModes::caseName(mode);
}

// Bundles take precedence over data: while any is installed the uninstall runs first, and the data
// is dealt with after it in handleKivSyncUninstallResponse(). Visible modes stop at the prompt,
// whose primary button calls startUninstall(); the others call it at once. Without bundles, only a
// clean-up mode with data present has work left.
void SyncCleanupManager::handleDetection(const kiv::ipc::AUCleanupDetection& detection) {
  LUM_LOG_INFO << "AU found app bundles " << listed(detection.appBundlePaths) << ", user data present "
               << truth(detection.userDataPresent);
  if (detection.userDataPresent != locallyObservedDataPresent) {
    LUM_LOG_INFO << "AU disagrees with what we saw locally (" << truth(locallyObservedDataPresent)
                 << "), taking its answer";
  }
  // Replaces the value from the constructor for all later decisions; locallyObservedDataPresent
  // keeps the local finding for comparison.
  kivSyncDataPresent = detection.userDataPresent;
  if (!detection.appBundlePaths.empty()) {
    if (isVisibleMode()) {
      showUI(SyncCleanupUIState::of(Identifier::uninstallStart));
    } else {
      startUninstall();
    }
    return;
  }
  if (isCleanupMode() && kivSyncDataPresent) {
    cacheSyncSysPath();
    startCleanup();
    return;
  }
  LUM_LOG_INFO << "Nothing to do for " << SyncCleanupModes::caseName(mode);
}

// The order matters. The auto-updater is asked only once the old application has ended, so its
// bundle is not deleted while it runs, and the folder is looked up before anything is removed, so
// the closing steps know whether there was one.
void SyncCleanupManager::startUninstall() {
  LUM_LOG_INFO << "KivSyncUninstaller startUninstall";
  if (terminateApp()) {
    cacheSyncSysPath();
    promptAutoupdaterToUninstallKivSync();
  }
}

// True once no instance is left. Each round asks for the running instances again and ends only the
// first, so three instances take at least three of the ten rounds. A failed attempt is logged and
// uses up its round like any other.
bool SyncCleanupManager::terminateApp() {
  LUM_LOG_INFO << "KivSyncUninstaller terminateApp";
  auto running = routes_->runningKivSync();
  if (running.empty()) {
    LUM_LOG_INFO << "KivSyncUninstaller terminateApp - no app running";
    return true;
  }
  LUM_LOG_INFO << "KivSyncUninstaller terminateApp - process " << running.front().pid << " running";
  for (int attempt = 0; attempt < kTerminateAttempts; ++attempt) {
    running = routes_->runningKivSync();
    if (running.empty()) {
      LUM_LOG_INFO << "KivSyncUninstaller terminateApp - process no longer running";
      return true;
    }
    const auto& first = running.front();
    if (routes_->forceTerminate(first)) {
      LUM_LOG_INFO << "KivSyncUninstaller terminateApp - terminated process " << first.pid;
    } else {
      LUM_LOG_WARNING << "KivSyncUninstaller terminateApp - failed to terminate " << first.pid;
    }
    routes_->waitBetweenTerminations();
  }
  // The loop looks only before each attempt, so the effect of the tenth is seen here.
  running = routes_->runningKivSync();
  if (!running.empty()) {
    LUM_LOG_ERROR << "KivSyncUninstaller terminateApp - process still running: " << running.front().pid;
    return false;
  }
  return true;
}

// Turns a failed call into none, so callers treat an error and a missing connection alike.
std::optional<std::string> SyncCleanupManager::askSyncSysPath() {
  try {
    return routes_->syncSysPath();
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "syncSysPath error: " << e.what();
    return std::nullopt;
  }
}

// Keeps only whether the folder existed, not its path. The flag is cleared first, so a second run
// that gets no answer does not inherit true from an earlier one.
void SyncCleanupManager::cacheSyncSysPath() {
  cachedSyncSysPathExisted = false;
  const std::optional<std::string> path = askSyncSysPath();
  LUM_LOG_INFO << "Cached sync sys path: " << path.value_or("nil");
  if (path && directoryExists(*path)) {
    cachedSyncSysPathExisted = true;
  }
  LUM_LOG_INFO << "Cached sync sys path exists: " << truth(cachedSyncSysPathExisted);
}

void SyncCleanupManager::promptAutoupdaterToUninstallKivSync() {
  LUM_LOG_INFO << "Prompting AU to uninstall";
  send(Metrics::MetricName::kivSyncCleanupUninstallStarted);
  routes_->performCleanup(
      kivSyncHintPaths, [this](kiv::ipc::AUServiceResult<kiv::ipc::AUCleanupOutcome> result) {
        if (const auto* error = std::get_if<AUServiceError>(&result)) {
          LUM_LOG_ERROR << "AU did not perform the Kiv Sync uninstall: " << error->description();
          send(Metrics::MetricName::kivSyncCleanupUninstallFailedAutoupdaterNotResponsive);
          // Modes that do not show the process leave the failure to the log and the metric.
          if (!isVisibleMode()) {
            return;
          }
          routes_->runOnMain([this] {
            routes_->showAlert(localizedString("Failed to begin. Restart your computer and try again.", ""));
          });
          return;
        }
        const auto outcome = std::get<kiv::ipc::AUCleanupOutcome>(result);
        LUM_LOG_INFO << "AU finished the Kiv Sync uninstall, succeeded = " << truth(outcome.succeeded) << ", "
                     << "removed " << outcome.itemsRemoved << " item(s)";
        // First to the main thread, then the delay, so that the timer is added from there. The
        // outcome is captured by value because this completion has returned by the time the timer
        // fires.
        routes_->runOnMain([this, outcome] {
          routes_->runOnMainAfter(kResultDelaySeconds,
                                  [this, outcome] { handleKivSyncUninstallResponse(outcome); });
        });
      });
}

// Failure ends the process, with an error state in visible modes only. After success the per-user
// leftovers go first; then either the folder clean-up starts, and its reports supply the final
// state, or only the support files are cleaned and the uninstall is shown as complete.
void SyncCleanupManager::handleKivSyncUninstallResponse(const kiv::ipc::AUCleanupOutcome& outcome) {
  if (!outcome.succeeded) {
    LUM_LOG_WARNING << "Uninstall failed";
    send(Metrics::MetricName::kivSyncCleanupUninstallFailed);
    if (isVisibleMode()) {
      showUI(SyncCleanupUIState::of(Identifier::uninstallError));
    }
    return;
  }
  LUM_LOG_INFO << "Uninstall succeeded";
  // Success with nothing removed is not counted as a completed uninstall, but the remaining steps
  // still run, since leftovers and data may exist without the bundle.
  if (outcome.itemsRemoved < 1) {
    LUM_LOG_WARNING << "Uninstall removed nothing; Kiv Sync was gone before we got to it";
  } else {
    send(Metrics::MetricName::kivSyncCleanupUninstallCompleted);
  }
  routes_->removeUserLeftovers();
  if (isCleanupMode() && kivSyncDataPresent) {
    startCleanup();
    return;
  }
  bool cleaned = false;
  try {
    // No connection counts as not cleaned. The answer is only logged: completion is shown whether
    // or not the support files went.
    cleaned = routes_->cleanSyncSupportFiles().value_or(false);
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "cleanSupportFiles failed: " << e.what();
  }
  LUM_LOG_INFO << "Cleaned support files: " << truth(cleaned);
  showUninstallComplete();
}

// Visible modes always get a final state, with or without a folder to open. Other modes get one
// only if the folder existed, since that leaves the user something to look at.
void SyncCleanupManager::showUninstallComplete() {
  LUM_LOG_INFO << "Show uninstall complete";
  if (isVisibleMode()) {
    if (cachedSyncSysPathExisted) {
      showUI(SyncCleanupUIState::of(Identifier::uninstallComplete));
    } else {
      showUninstallCompleteNoSyncFolder();
    }
    return;
  }
  if (cachedSyncSysPathExisted) {
    showUI(SyncCleanupUIState::of(Identifier::uninstallCompleteSilent));
  } else {
    LUM_LOG_INFO << "Show uninstall complete ignored";
  }
}

void SyncCleanupManager::showUninstallCompleteNoSyncFolder() {
  LUM_LOG_INFO << "Show uninstall complete no sync folder";
  // Drops a timer from an earlier run, which would otherwise close the window before the new delay
  // is over.
  if (closeTimer) {
    routes_->invalidateTimer(*closeTimer);
    closeTimer.reset();
  }
  closeTimer = routes_->runOnMainAfter(kCloseDelaySeconds, [this] {
    // Cleared before acting, so a later button press does not try to cancel a timer that has
    // already fired.
    closeTimer.reset();
    closeTimerAction();
  });
  showUI(SyncCleanupUIState::of(Identifier::uninstallCompleteNoSyncFolder));
}

void SyncCleanupManager::closeTimerAction() {
  LUM_LOG_INFO << "Close timer action";
  routes_->window().close();
}

void SyncCleanupManager::startCleanup() {
  LUM_LOG_INFO << "Start cleanup";
  try {
    routes_->startSyncCleanup();
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Error " << e.what();
    return;
  }
  // -1 stands for a percentage not yet known, as in handleProgress().
  showUI(isVisibleMode() ? SyncCleanupUIState::cleanupInProgress(-1)
                         : SyncCleanupUIState::cleanupInProgressSilent(-1));
}

// State 0 is work under way, 1 a finished clean-up and 2 one that left files behind. The switch is
// on the plain number, so a value this code does not know ends in the default branch and is
// logged.
void SyncCleanupManager::handleProgress(const uiipc::SyncCleanupProgress& progress) {
  switch (static_cast<int>(progress.state)) {
    case 0: {
      int percent = -1;
      // Both counts must be at least 1, which also rules out dividing by zero; 0 of 500 is
      // therefore shown as unknown (-1), not as 0 percent. The result is cut, not rounded: 2 of 3
      // gives 66, and 999 of 1000 gives 99, so 100 does not appear early.
      if (progress.numberOfFilesChecked >= 1 && progress.totalNumberOfFilesChecked >= 1) {
        percent =
            static_cast<int>(std::trunc(static_cast<double>(progress.numberOfFilesChecked) /
                                        static_cast<double>(progress.totalNumberOfFilesChecked) * 100.0));
      }
      showUI(isVisibleMode() ? SyncCleanupUIState::cleanupInProgress(percent)
                             : SyncCleanupUIState::cleanupInProgressSilent(percent));
      return;
    }
    case 1: {
      // With no visible steps and no folder beforehand, there is nothing to tell the user about.
      if (!isVisibleMode() && !cachedSyncSysPathExisted) {
        LUM_LOG_INFO << "Ignoring cleanup complete";
        return;
      }
      // Copied out because `progress` is a reference that may be gone when the timer fires.
      const std::int64_t freed = progress.freedBytes;
      routes_->runOnMainAfter(kResultDelaySeconds,
                              [this, freed] { showUI(SyncCleanupUIState::cleanupComplete(freed)); });
      return;
    }
    case 2: {
      const std::int64_t freed = progress.freedBytes;
      routes_->runOnMainAfter(kResultDelaySeconds, [this, freed] {
        showUI(SyncCleanupUIState::cleanupCompleteWithLeftovers(freed));
      });
      return;
    }
    default:
      LUM_LOG_ERROR << "Unknown progress state " << static_cast<int>(progress.state);
  }
}

void SyncCleanupManager::folderRenameFailed(std::int32_t id) {
  LUM_LOG_INFO << "Folder rename failed";
  // Stored before the window is shown, because answering the prompt sends this id back.
  requestId = id;
  showUI(SyncCleanupUIState::of(Identifier::cleanupRenameFailed));
}

// Updates the window's state in every mode but the testing one, then decides separately whether to
// bring up a hidden window. A visible window is just updated. A hidden one stays hidden if the
// state counts as the same as before, so repeated reports do not reopen a window the user has
// closed.
void SyncCleanupManager::showUI(const SyncCleanupUIState& state) {
  LUM_LOG_INFO << "Show state " << state.description();
  if (mode == SyncCleanupMode::uninstallSilentWithCleanupForTesting) {
    LUM_LOG_WARNING << "Ignoring UI change because in test mode";
    return;
  }
  const bool suppressWindow = mode == SyncCleanupMode::uninstallSilentWithCleanup;
  auto& window = routes_->window();
  // Has to be compared before setState() overwrites the window's old state.
  const bool same = SyncCleanupUIState::isSameState(window.state(), state);
  window.setState(state);
  // Handlers are installed only where none is set, so repeated calls leave the existing ones in
  // place.
  if (!window.buttonHandler) {
    window.buttonHandler = [this](Style style, const SyncCleanupUIState& current) {
      if (style == Style::primary) {
        handleUIPrimaryButton(current);
      } else {
        handleUISecondaryButton(current);
      }
    };
  }
  if (!window.closeHandler) {
    window.closeHandler = [this](const SyncCleanupUIState& current) { handleUICloseWindow(current); };
  }
  if (!window.openRootHandler) {
    window.openRootHandler = [this] { routes_->openKivFolderInFinder(); };
  }
  if (!window.window() || window.window()->isVisible()) {
    LUM_LOG_INFO << "Window is visible, ignoring";
    return;
  }
  LUM_LOG_INFO << "Window is hidden";
  // Reached only with a hidden window, so updating a prompt already on screen is not counted
  // again.
  if (state.identifier == Identifier::uninstallStart) {
    send(Metrics::MetricName::kivSyncCleanupUninstallPrompt);
  } else if (state.identifier == Identifier::cleanupRenameFailed) {
    send(Metrics::MetricName::kivSyncCleanupUninstallRetryPrompt);
  }
  if (same) {
    // The exception to staying hidden: each failed rename is a request of its own that needs an
    // answer, even if the previous prompt looked the same.
    if (state.identifier == Identifier::cleanupRenameFailed) {
      LUM_LOG_INFO << "State didn't change but showing anyways";
    } else {
      LUM_LOG_INFO << "Ignoring show window";
      return;
    }
  } else if (suppressWindow && !cachedSyncSysPathExisted) {
    LUM_LOG_INFO << "Ignoring show window";
    return;
  }
  LUM_LOG_INFO << "Showing window";
  window.window()->center();
  window.showWindow();
  routes_->activateApplication();
}

// Answers the request last stored by folderRenameFailed(). A failed call is only logged, so the
// caller can still close the window.
void SyncCleanupManager::answerRenamePrompt(const std::string& clickedButtonName) {
  try {
    routes_->showPromptResponse(requestId, clickedButtonName);
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Failed to show prompt response: " << e.what();
  }
}

// What the button does depends on the state the window passes in. The switch names every
// identifier and has no default, so a compiler that checks enum switches can point out a newly
// added one.
void SyncCleanupManager::handleUIPrimaryButton(const SyncCleanupUIState& state) {
  LUM_LOG_INFO << "Handle primary button for state " << state.description();
  auto& window = routes_->window();
  switch (state.identifier) {
    case Identifier::cleanupComplete:
    case Identifier::uninstallError:
      window.close();
      return;
    case Identifier::cleanupCompleteWithLeftovers:
    case Identifier::uninstallComplete:
    case Identifier::uninstallCompleteSilent:
      openKivSyncRootFolderInFinder();
      window.close();
      return;
    case Identifier::uninstallStart:
      startUninstall();
      // The outcome cannot overtake this state, because handling it waits for a timer on the main
      // loop.
      showUI(SyncCleanupUIState::of(Identifier::uninstallInProgress));
      return;
    case Identifier::uninstallCompleteNoSyncFolder:
      // The user closed the window ahead of the timer. Left running, it would close whatever the
      // window shows when it fires.
      if (closeTimer) {
        routes_->invalidateTimer(*closeTimer);
        closeTimer.reset();
      }
      window.close();
      return;
    case Identifier::cleanupRenameFailed:
      answerRenamePrompt("");
      window.close();
      return;
    case Identifier::none:
    case Identifier::uninstallInProgress:
    case Identifier::cleanupInProgress:
    case Identifier::cleanupInProgressSilent:
      LUM_LOG_ERROR << "invalid primary state " << state.description();
      return;
  }
}

// Only the failed rename offers a second choice here; any other state is logged and leaves the
// window open.
void SyncCleanupManager::handleUISecondaryButton(const SyncCleanupUIState& state) {
  LUM_LOG_INFO << "Handle secondary button for state " << state.description();
  if (state.identifier != Identifier::cleanupRenameFailed) {
    LUM_LOG_ERROR << "invalid secondary state " << state.description();
    return;
  }
  answerRenamePrompt("retry");
  routes_->window().close();
}

// Does not close the window itself, since the controller lets it close in any case. Closing the
// rename prompt still sends a response, so the request does not stay open; closing the first
// prompt only sends a metric and starts no uninstall.
void SyncCleanupManager::handleUICloseWindow(const SyncCleanupUIState& state) {
  LUM_LOG_INFO << "Handle close window for state " << state.description();
  if (state.identifier == Identifier::cleanupRenameFailed) {
    answerRenamePrompt("");
  } else if (state.identifier == Identifier::uninstallStart) {
    send(Metrics::MetricName::kivSyncCleanupUninstallPromptClosed);
  }
}

// Asks for the path again, since only the folder's existence was cached, and it may have changed
// since. No answer, a path that is not a folder and a folder that will not open all end in the
// same alert.
void SyncCleanupManager::openKivSyncRootFolderInFinder() {
  LUM_LOG_INFO << "Open Kiv Sync root folder";
  const std::optional<std::string> path = askSyncSysPath();
  if (path && directoryExists(*path)) {
    LUM_LOG_INFO << "Using engine path " << *path;
    if (routes_->openFolder(*path)) {
      return;
    }
    LUM_LOG_ERROR << "Failed to open " << *path << ": the workspace could not open it";
  }
  LUM_LOG_ERROR << "No valid path to use";
  routes_->runOnMain([this] {
    routes_->showAlert(
        localizedString("Sorry, we were unable to determine the location of the Kiv Sync folder.",
                        "The message displayed when we fail to open the Kiv Sync folder to review its "
                        "contents"));
  });
}

}  // namespace kiv::ui
