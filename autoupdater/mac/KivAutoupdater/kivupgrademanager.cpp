/*
 * Ties the updater's parts together and carries it from start to stop. The constructor builds the
 * URL session, the package installer and the prompt manager, and fills the hooks through which
 * other methods reach the prompt manager. startUpgradeCheckTimer() looks for a crash of the
 * previous run, sets the stored running flag and schedules the checks on the main loop.
 * shutdownAU(), called directly or on SIGTERM, clears that flag again, so a flag still set at the
 * next start marks a crash.
 */
#include "autoupdater/mac/KivAutoupdater/kivupgrademanager.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/kivlogger/kivlogger.h"
#include "shared/logging/lumlog.h"

namespace kiv::au {

namespace dispatch = kiv::platform::dispatch;

// A null `defaults` or `bundle` throws std::invalid_argument. `defaults` is copied rather than
// moved because the body and the prompt manager use it again.
KIVUpgradeManager::KIVUpgradeManager(std::shared_ptr<kp::UserDefaults> defaults,
                                     std::shared_ptr<KQBundle> bundle,
                                     std::shared_ptr<dispatch::RunLoop> mainLoop)
    : settings_(defaults ? defaults : throw std::invalid_argument("InvalidArgument")),
      bundle_(bundle ? std::move(bundle) : throw std::invalid_argument("InvalidArgument")),
      mainLoop_(std::move(mainLoop)) {
  // Registered before the first setting is read below, so that values nobody stored have their
  // defaults by then.
  defaults->registerDefaults(AUSettings::registrationDefaults());
  // _Exit() skips static destructors and exit handlers and need not flush stdio, hence the flush
  // of the open output streams first.
  exitProcess = [](int status) {
    std::fflush(nullptr);
    std::_Exit(status);
  };
  kiv::platform::net::UrlSessionConfiguration configuration;
  // Seconds become milliseconds with a floor of one second: 2.5 gives 2500 and 0.2 gives 1000.
  configuration.resourceTimeout = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::max(1.0, settings_.getDownloadTimeout()) * 1000));
  // Its one data task is the manifest's.
  configuration.maxDataBytes = kMaxManifestBytes;
  // The session's executor holds its own reference to the loop, so it does not reach through
  // `this` to hand callbacks over to it.
  auto loop = mainLoop_;
  urlSession_ = std::make_unique<kiv::platform::net::UrlSession>(
      configuration, [loop](std::function<void()> task) { loop->perform(std::move(task)); });
  installer_ = std::make_unique<kiv::autoupdater::AUPackageInstaller>(*this, *urlSession_);
  promptManager_ = std::make_unique<AUPromptManager>(this, defaults, mainLoop_);
  promptManager_->updateDelegate = this;
  // beginDownloadAndUpdate and checkForInstallSuccess stay empty on purpose: an empty one means
  // the package installer does that work.
  hooks.cachedUpgradeInfo = [this] { return promptManager_->cachedUpgradeInfo(); };
  hooks.clearUpdatePromptState = [this] { promptManager_->clearUpdatePromptState(); };
  hooks.getKivUIPid = [] { return AUPromptManager::getKivUIPid(); };
  hooks.promptForUpdate = [this](UpgradeInfoPtr update) {
    promptManager_->promptForUpdate(std::move(update));
  };
  hooks.updateWithoutPrompting = [this](UpgradeInfoPtr update) {
    promptManager_->updateWithoutPrompting(std::move(update));
  };
  hooks.relaunchKiv = [this] { promptManager_->relaunchKiv(); };
  Metrics::InitializeMetrics(currentVersionNumber().stringValue(), settings_.getDeviceId());
}

// The prompt manager and the installer both point back to this object, and the installer also
// refers to urlSession_, so they go while the other members still exist. The reader leaves the
// loop before its descriptor is closed; otherwise the loop would watch a number that the system
// may hand out again.
KIVUpgradeManager::~KIVUpgradeManager() {
  promptManager_.reset();
  installer_.reset();
  if (sigTermSource_) {
    mainLoop_->removeSource(*sigTermSource_);
  }
  if (sigTermFd_ >= 0) {
    ::close(sigTermFd_);
  }
}

// Steady clock, so setting the system time does not disturb it. Its starting point is unspecified,
// which makes just the differences between two readings meaningful.
double KIVUpgradeManager::monotonicNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

KQVersionNumber KIVUpgradeManager::currentVersionNumber() const {
  return KQVersionNumber(bundle_->shortVersion());
}

void KIVUpgradeManager::recordMetric(const std::string& name) {
  Metrics::RecordMetric(name, __FILE__, this);
}

kiv::platform::net::UrlRequest KIVUpgradeManager::requestWithURL(const std::string& url) {
  return AUURLRequest::requestWithURL(url);
}

void KIVUpgradeManager::setAUIsRunning(bool running) {
  settings_.setAUIsRunning(running);
}

bool KIVUpgradeManager::hasConsoleUser() {
  return KQConsoleUser::username().has_value();
}

// Carries over the version and the address; `required` keeps its default of false.
void KIVUpgradeManager::promptKivUIForUpdateIfUIRunning(const kiv::autoupdater::AUPackageUpdate& update) {
  promptKivUIForUpdateIfUIRunning(std::make_shared<KIVUpgradeInfo>(update.versionString, update.downloadURL));
}

std::optional<std::string> KIVUpgradeManager::legacyCachedUpdateVersion() {
  return settings_.legacyCachedUpdateVersion();
}

// An empty hook is treated like having no pending update.
std::optional<kiv::autoupdater::AUPackageUpdate> KIVUpgradeManager::cachedUpgradeInfo() {
  const auto pending = hooks.cachedUpgradeInfo ? hooks.cachedUpgradeInfo() : nullptr;
  if (!pending) {
    return std::nullopt;
  }
  return kiv::autoupdater::AUPackageUpdate{pending->versionString(), pending->downloadURL(),
                                           pending->description()};
}

void KIVUpgradeManager::clearUpdatePromptState() {
  if (hooks.clearUpdatePromptState) {
    hooks.clearUpdatePromptState();
  }
}

void KIVUpgradeManager::relaunchKiv() {
  if (hooks.relaunchKiv) {
    hooks.relaunchKiv();
  }
}

std::optional<std::string> KIVUpgradeManager::currentVersion() {
  return bundle_->shortVersion();
}

void KIVUpgradeManager::userAcceptedUpdate(std::shared_ptr<KIVUpgradeInfo> update) {
  if (update) {
    installer_->userAcceptedUpdate({update->versionString(), update->downloadURL(), update->description()});
  }
}

std::optional<std::string> KIVUpgradeManager::getUpdateTrackName() const {
  return settings_.getUpdateTrackName();
}

// A second call does nothing once the descriptor is open. After a failed signalfd() it stays -1,
// so a later call tries again.
void KIVUpgradeManager::installSigTermHandler() {
  if (sigTermFd_ >= 0) {
    return;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // Blocked here too for the calling thread; threads started earlier must have it blocked already.
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A signalfd delivers blocked signals; an unblocked SIGTERM would end the process by its default
  // action. Non-blocking mode lets the read loop below stop when no signal is queued, instead of
  // stalling the main loop.
  sigTermFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigTermFd_ < 0) {
    LUM_LOG_ERROR << "Cannot watch SIGTERM: " << std::strerror(errno);
    return;
  }
  sigTermSource_ = mainLoop_->addReader(sigTermFd_, [this] {
    signalfd_siginfo info{};
    while (::read(sigTermFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      LUM_LOG_INFO << "Caught SIGTERM";
      shutdownAU();
    }
  });
}

// The flag is cleared first, so that whatever happens later in the stop does not look like a crash
// at the next start. "Stopping" has to be recorded before the metrics shut down, and exitProcess
// comes last because the default one does not return.
void KIVUpgradeManager::shutdownAU() {
  settings_.setAUIsRunning(false);
  LUM_LOG_INFO << "[KQUpgradeManager shutdownAU] - AU has been asked to shut down.";
  Metrics::RecordMetric("Stopping", __FILE__, this);
  Metrics::Shutdown();
  if (shutdownHandler) {
    shutdownHandler();
  }
  exitProcess(0);
}

// Has to run before startUpgradeCheckTimer() sets the flag for this run; afterwards each start
// would look like a crash.
void KIVUpgradeManager::checkForPreviousCrash() {
  if (settings_.auIsRunning()) {
    LUM_LOG_INFO << "[KQUpgradeManager checkForPreviousCrash] - Re-launching after a crash ************";
    Metrics::RecordMetric("Crashed", __FILE__, this);
  }
}

void KIVUpgradeManager::startUpgradeCheckTimer() {
  Metrics::RecordMetric("Starting", __FILE__, this);
  checkForPreviousCrash();
  if (hooks.checkForInstallSuccess) {
    hooks.checkForInstallSuccess(false);
  } else {
    installer_->checkForInstallSuccess(false);
  }
  settings_.setAUIsRunning(true);
  const std::string prefix = "[KQUpgradeManager startUpgradeCheckTimer]";
  const std::int64_t interval = settings_.getUpdateIntervalSeconds();
  const std::int64_t delay = settings_.getFirstCheckDelaySeconds();
  LUM_LOG_INFO << prefix;
  LUM_LOG_INFO << prefix << " - current console user is " << KQConsoleUser::username().value_or("(null)");
  LUM_LOG_INFO << prefix << " - current console home directory is "
               << KQConsoleUser::homeDirectory().value_or("(null)");
  LUM_LOG_INFO << prefix << " - current version is " << currentVersionNumber().stringValue();
  LUM_LOG_INFO << prefix << " - default URL set to " << settings_.getUpdateURL().value_or("(null)");
  LUM_LOG_INFO << prefix << " - upgrade track set to " << settings_.getUpdateTrackName().value_or("(null)");
  LUM_LOG_INFO << prefix << " - rollout ID set to " << settings_.getRolloutId();
  LUM_LOG_INFO << prefix << " - upgrade Timer period set to " << interval << " seconds";
  LUM_LOG_INFO << prefix << " - waiting " << delay << " seconds before initial check";
  LUM_LOG_INFO << prefix << " - download timeout set to " << std::to_string(settings_.getDownloadTimeout());

  // Keeps a period between zero and 366 days: -5 becomes 0, and 40000000 becomes 31622400.
  const auto wait = [](std::int64_t seconds) {
    return std::chrono::seconds(std::max<std::int64_t>(0, std::min<std::int64_t>(seconds, 366LL * 86400)));
  };
  // The recurring timer is created when the first delay has passed, while the separate one-shot
  // timer below makes the first check. With a delay of 300 and an interval of 14400 seconds,
  // checks fall at about 300, 14700 and 29100 seconds.
  mainLoop_->addTimer(wait(delay), false, [this, interval, wait] {
    mainLoop_->addTimer(wait(interval), true, [this] { checkForUpgrade(); });
    LUM_LOG_DEBUG << "[KQUpgradeManager startUpgradeCheckTimer] - Recurring Timer: every " << interval
                  << " s";
  });
  mainLoop_->addTimer(wait(settings_.getFirstCheckDelaySeconds()), false, [this] { checkForUpgrade(); });
}

}  // namespace kiv::au
