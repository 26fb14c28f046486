/*
 * Carries out the installer helper's two requests in the user's session: switching the Finder
 * extension off, and finishing an installation. startListening must come first, since it stores
 * the run loop that both the observers and the timer use. A finished installation restarts the
 * application if needed, has the running flag cleared, switches the extension on with a few quick
 * retries and then leaves a timer to watch it. The handlers sleep and wait on the loop's thread,
 * so a second request is served only after the first is done. A shared_ptr must own the object,
 * because the callbacks reach it through weak pointers.
 */
#include "autoupdater/mac/KivHelper/userinstall.h"

#include <chrono>
#include <thread>

#include "shared/logging/lumlog.h"
#include "shared/mac/installerconstants.h"
#include "shared/mac/kivtask.h"
#include "shared/mac/kqaupreferences.h"
#include "shared/mac/kqprocess.h"

namespace kiv::helper {

namespace distnotify = platform::distnotify;

namespace {

constexpr auto kEnableDelay = std::chrono::seconds(15);
// One-second sleeps, so the wait for the installer lasts about 30 seconds at most, after which the
// steps go on regardless.
constexpr int kInstallerWaits = 30;
constexpr int kEnableAttempts = 5;
// Compared with a counter that starts at 0, so the timer fires six times (0 to 5), about 90
// seconds in all.
constexpr std::int64_t kLastTimerTick = 5;
// Takes the place of an exit status in the reply when pluginkit could not be started; it lies
// outside the 0 to 255 range of ordinary exit statuses.
constexpr std::int32_t kPluginkitNotRun = 9999;

// Root's requests only: the installer helper runs as root.
bool fromInstaller(const distnotify::Notification& notification) {
  if (notification.senderUid == 0) {
    return true;
  }
  LUM_LOG_ERROR << "Ignoring " << notification.name << " from uid " << notification.senderUid << " (pid "
                << notification.senderPid << "): only the installer asks for it";
  return false;
}

void post(const char* name, std::optional<platform::Dict> userInfo = std::nullopt) {
  distnotify::Center::defaultCenter().post(name, std::move(userInfo),
                                           distnotify::kDeliverImmediately | distnotify::kPostToAllSessions);
}

}  // namespace

std::optional<PostInstallParameters> PostInstallParameters::make(
    const std::optional<platform::Dict>& userInfo) {
  if (!userInfo) {
    return std::nullopt;
  }
  const auto it = userInfo->find(InstallerConstants::installIdKey);
  // A missing key and a value that is not text both end as a null pointer and so as no parameters.
  // An empty text is still accepted as an id.
  const std::string* text = it == userInfo->end() ? nullptr : it->second.get<std::string>();
  return text != nullptr ? std::optional<PostInstallParameters>({*text}) : std::nullopt;
}

UserInstall::~UserInstall() {
  // Takes the repeating source off the loop, which would otherwise go on firing with nothing left
  // to call.
  stopTimer();
}

void UserInstall::startListening() {
  LUM_LOG_INFO << "startListening() - start";
  loop_ = platform::dispatch::RunLoop::current();
  auto& center = distnotify::Center::defaultCenter();
  // Turns a member function into an observer callback that queues the call on the stored loop. If
  // the object has been destroyed by the time the loop gets to it, the call is skipped.
  const auto deliver = [weak = weak_from_this(),
                        loop = loop_](void (UserInstall::*handler)(const distnotify::Notification&)) {
    return [weak, loop, handler](const distnotify::Notification& notification) {
      loop->perform([weak, handler, notification] {
        if (const auto self = weak.lock()) {
          ((*self).*handler)(notification);
        }
      });
    };
  };
  center.addObserver(InstallerConstants::userPostInstall, nullptr,
                     deliver(&UserInstall::receiveUserPostinstall));
  center.addObserver(InstallerConstants::disableFinderExtension, nullptr,
                     deliver(&UserInstall::receiveDisableFinderExtension));
}

void UserInstall::receiveUserPostinstall(const distnotify::Notification& notification) {
  if (!fromInstaller(notification)) {
    return;
  }
  LUM_LOG_INFO << "receiveUserPostinstall(_:) - start";
  // Sent before the user info is examined, so root gets its response even for a malformed or
  // repeated request, and without waiting for the slow steps below.
  post(InstallerConstants::userPostInstallResponse);
  if (!notification.userInfo) {
    LUM_LOG_ERROR << "Notification " << notification.name << " missing user info";
    return;
  }
  const auto parameters = PostInstallParameters::make(notification.userInfo);
  if (!parameters) {
    LUM_LOG_ERROR << "Notification " << notification.name << " has invalid user info";
    return;
  }
  LUM_LOG_INFO << "User info: {install_id = " << parameters->install_id << "}";
  LUM_LOG_INFO << "install_id: " << parameters->install_id;
  if (installIDs.count(parameters->install_id) != 0) {
    LUM_LOG_INFO << "Install ID already found, ignoring";
    return;
  }
  LUM_LOG_INFO << "Install ID not found, adding to set";
  // Recorded before the work starts, so a repeat of the same id is ignored even if a later step
  // failed. The set lives in memory only: a restarted helper accepts the id again.
  installIDs.insert(parameters->install_id);

  for (int i = 0; i < kInstallerWaits && KQProcess::isProcessRunning("Installer"); ++i) {
    LUM_LOG_INFO << "installer is running, sleeping";
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (AUPreferencesHelper::wasKivUIRunningBeforeUpdate()) {
    launch_app_with_open_application();
  }
  // Must follow the reading of the flag above, or the application would not be started again.
  clearIsKivUIRunning_([](std::optional<std::string> error) {
    if (error) {
      LUM_LOG_ERROR << "clearIsKivUIRunning failed: " << *error;
    }
  });
  LUM_LOG_INFO << "Enabling finder extension";
  enable_finder_extension_with_retry();
  LUM_LOG_INFO << "start_enable_finder_extension_delay_timer() - starting timer";
  startTimer();
  LUM_LOG_INFO << "Exit with User install finished";
}

void UserInstall::receiveDisableFinderExtension(const distnotify::Notification& notification) {
  if (!fromInstaller(notification)) {
    return;
  }
  LUM_LOG_INFO << "receiveDisableFinderExtension(_:) - start";
  std::pair<std::int32_t, std::string> result;
  try {
    result = disable_finder_extension();
  } catch (const TaskError& error) {
    // The failure is turned into a status and a text, so the requester still gets a response with
    // both keys.
    result = {kPluginkitNotRun, error.what()};
  }
  post(InstallerConstants::disableFinderExtensionResponse,
       platform::Dict{{InstallerConstants::pluginkitStatusKey, platform::Value(std::to_string(result.first))},
                      {InstallerConstants::pluginkitOutputKey, platform::Value(result.second)}});
}

void UserInstall::enable_finder_extension_with_retry() {
  LUM_LOG_INFO << "enable_finder_extension_with_retry()";
  // Switched off first so that the attempts below start from a known setting; a failure here does
  // not stop them.
  try {
    disable_finder_extension();
  } catch (const TaskError&) {
  }
  for (int attempt = 1; attempt <= kEnableAttempts; ++attempt) {
    LUM_LOG_INFO << "attemptNumber: " << attempt;
    try {
      enable_finder_extension();
    } catch (const TaskError&) {
    }
    // An extension already running after the first attempt costs no sleep. After five failures
    // there have been five sleeps, so the check after the loop gives the last attempt its second
    // as well.
    if (is_finder_extension_running()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (!is_finder_extension_running()) {
    LUM_LOG_INFO << "Unable to enable finder extension";
  }
}

bool UserInstall::is_finder_extension_running() {
  LUM_LOG_INFO << "is_finder_extension_running()";
  const bool running = is_app_running(finderExtensionIdentifier);
  LUM_LOG_INFO << "Running: " << (running ? "true" : "false");
  return running;
}

std::pair<std::int32_t, std::string> UserInstall::enable_finder_extension() {
  return NSTask::run({"/usr/bin/pluginkit", "-e", "use", "-i", finderExtensionIdentifier}, false);
}

std::pair<std::int32_t, std::string> UserInstall::disable_finder_extension() {
  return NSTask::run({"/usr/bin/pluginkit", "-e", "ignore", "-i", finderExtensionIdentifier}, false);
}

void UserInstall::enable_finder_extension_delay() {
  LUM_LOG_INFO << "enable_finder_extension_delay() - start " << timerRepeats;
  // On the last tick the timer is removed first, yet the check below still runs once more.
  if (timerRepeats == kLastTimerTick) {
    LUM_LOG_INFO << "enable_finder_extension_delay() - invalidate timer";
    stopTimer();
  }
  if (is_finder_extension_running()) {
    LUM_LOG_INFO << "enable_finder_extension_delay() - Finder extension running";
  } else {
    LUM_LOG_INFO << "enable_finder_extension_delay() - Finder extension not running, re-enabling";
    try {
      enable_finder_extension();
    } catch (const TaskError&) {
    }
  }
  ++timerRepeats;
}

void UserInstall::startTimer() {
  // A second installation during the watch replaces the old timer instead of adding another, and
  // the counter restarts for a full six ticks.
  stopTimer();
  timerRepeats = 0;
  timer = loop_->addTimer(kEnableDelay, true, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) {
      self->enable_finder_extension_delay();
    }
  });
}

void UserInstall::stopTimer() {
  // May be called with no timer set. Resetting the id afterwards keeps a later call from removing
  // the same source twice.
  if (timer && loop_) {
    loop_->removeSource(*timer);
  }
  timer.reset();
}

}  // namespace kiv::helper
