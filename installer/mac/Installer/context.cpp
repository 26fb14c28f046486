/*
 * Finds out whose Mac session the installer serves and carries out its dealings with launchd,
 * running programs and that user's session. Context::make settles the console user and uid once,
 * and later steps rely on them: the helper agent is loaded into that user's session, and
 * notification answers are accepted from that uid. The launchd methods share one path in which a
 * loader's status decides whether an enabler runs before a second try. post_notification makes an
 * asynchronous exchange blocking by running the current run loop until the answer or the time-out
 * has been handled.
 */
#include "installer/mac/Installer/context.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "installer/mac/Installer/installerlog.h"
#include "platform/dispatch/runloop.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/text.h"
#include "platform/process/applications.h"
#include "platform/process/process.h"
#include "shared/logging/lumlog.h"
#include "shared/mac/kivprograms.h"
#include "shared/mac/kivtask.h"
#include "shared/mac/kqprocess.h"

namespace kiv::installer {

namespace fs = std::filesystem;
namespace process = platform::process;

namespace {

// Formats a list for the log, for example ["load", "a.plist"]; an empty list gives [].
std::string joined(const std::vector<std::string>& words) {
  std::string text = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    text += (i == 0 ? "\"" : ", \"") + words[i] + "\"";
  }
  return text + "]";
}

}  // namespace

// Returns null unless the process runs with effective uid 0, so callers must check the result. A
// failed uid lookup is only logged: the context is still made, with currentUserID empty, and later
// methods test for that.
std::unique_ptr<Context> Context::make() {
  std::unique_ptr<Context> context(new Context());
  context->currentUser = current_gui_user();
  LUM_LOG_INFO << "Current user: " << context->currentUser;
  if (const auto uid = process::userId(context->currentUser)) {
    context->currentUserID = *uid;
    LUM_LOG_INFO << "uid: " << *uid;
  } else {
    LUM_LOG_ERROR << "getpwnam failed: " << errno;
  }
  LUM_LOG_INFO << "geteuid: " << ::geteuid();
  if (::geteuid() != 0) {
    LUM_LOG_ERROR << "Current euid is not root";
    return nullptr;
  }
  context->currentUserIsRoot = context->currentUser == "root";
  LUM_LOG_INFO << "currentUserIsRoot: " << resultText(context->currentUserIsRoot);
  return context;
}

// Falls back from the system's console user to the owner of /dev/console, which macOS gives to the
// logged-in user. Each failure on the way ends in "root", which make then treats as having no
// ordinary user to serve.
std::string Context::current_gui_user() {
  if (const auto user = process::consoleUser()) {
    return *user;
  }
  LUM_LOG_ERROR << "SCDynamicStoreCopyConsoleUser failed, using fallback";
  const char* console = "/dev/console";
  std::error_code ec;
  // The overload with an error code reports a failure as false instead of throwing.
  if (!fs::exists(console, ec)) {
    LUM_LOG_ERROR << "Path doesn't exist: " << console;
    return "root";
  }
  struct stat st {};
  if (::stat(console, &st) != 0) {
    LUM_LOG_ERROR << "Failed to get " << console << " attributes: " << std::strerror(errno);
    return "root";
  }
  if (const passwd* owner = ::getpwuid(st.st_uid); owner != nullptr && owner->pw_name != nullptr) {
    return owner->pw_name;
  }
  LUM_LOG_ERROR << "Failed to get owner for attributes: {uid = " << st.st_uid << "}";
  return "root";
}

// Both conditions are needed: a name may be known without a uid, and "root" may stand for a failed
// lookup as well as for a real root login.
bool Context::guiUserIsAvailable() const {
  return !currentUserIsRoot && currentUserID.has_value();
}

std::vector<std::string> Context::urls_for_bundle_identifier(const std::string& bundleIdentifier) const {
  KIV_INSTALLER_ENTER("bundleIdentifier=" + bundleIdentifier);
  auto urls = process::applicationURLs(bundleIdentifier);
  KIV_INSTALLER_EXIT(joined(urls));
  return urls;
}

std::vector<std::string> Context::lum_urls() const {
  return urls_for_bundle_identifier(lumIdentifier);
}

bool Context::is_app_running(const std::string& bundleIdentifier) const {
  KIV_INSTALLER_ENTER("bundleIdentifier: " + bundleIdentifier);
  // All matches are collected instead of stopping at the first, so that the log shows every copy
  // that is in the way.
  std::vector<std::string> apps;
  for (const auto& application : process::runningApplications(bundleIdentifier)) {
    // Any copy on this machine counts, wherever its bundle lies: it uses the files and jobs that
    // the package replaces.
    if (process::isOfThisMachine(application.pid)) {
      apps.push_back(std::to_string(application.pid) + " " + application.executablePath);
    }
  }
  LUM_LOG_INFO << "Apps: " << joined(apps);
  KIV_INSTALLER_EXIT(!apps.empty());
  return !apps.empty();
}

// Matches the process name without regard to case and stops at the first hit, unlike
// is_app_running, which goes by bundle identifier.
bool Context::isProcessRunningOnThisMachine(const std::string& name) const {
  for (const auto& candidate : KQProcess::allProcesses()) {
    if (platform::text::compareIgnoreCase(candidate.name(), name) == 0 &&
        process::isOfThisMachine(candidate.pid())) {
      LUM_LOG_INFO << "Found: pid=" << candidate.pid() << ", path=" << candidate.path();
      return true;
    }
  }
  LUM_LOG_INFO << "Not found: " << name;
  return false;
}

// Compares dot-separated numbers from left to right, the first difference deciding: "1.10" comes
// after "1.9", since 10 > 9 as numbers. Pieces that are not numbers are dropped rather than
// counted as 0, so those behind them move up: "1.x.3" is read as 1, 3.
Context::Order Context::compareVersions(const std::string& left, const std::string& right) {
  const auto pieces = [](const std::string& text) {
    std::vector<long long> numbers;
    std::size_t start = 0;
    while (start <= text.size()) {
      const auto dot = text.find('.', start);
      const std::string piece =
          text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (!piece.empty()) {
        const char* begin = piece.data();
        const char* end = piece.data() + piece.size();
        if (*begin == '+') {
          // std::from_chars accepts a leading minus but not a plus, so the plus is stepped over
          // here.
          ++begin;
        }
        long long value = 0;
        const auto [stop, ec] = std::from_chars(begin, end, value);
        // A piece counts only when it is a whole signed number ("0-beta" is none).
        if (ec == std::errc() && stop == end && begin != end) {
          // A number too large for long long sets ec and is therefore dropped like any other
          // unreadable piece.
          numbers.push_back(value);
        }
      }
      if (dot == std::string::npos) {
        break;
      }
      start = dot + 1;
    }
    return numbers;
  };
  const auto a = pieces(left);
  const auto b = pieces(right);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    // The shorter version is padded with zeros, which makes "1.2" and "1.2.0" the same.
    const long long x = i < a.size() ? a[i] : 0;
    const long long y = i < b.size() ? b[i] : 0;
    if (x < y) {
      return Order::ascending;
    }
    if (x > y) {
      return Order::descending;
    }
  }
  return Order::same;
}

Context::LaunchctlLoadStatus Context::runLaunchctlProcess(const std::vector<std::string>& command) const {
  KIV_INSTALLER_ENTER(joined(command));
  std::pair<std::int32_t, std::string> ran;
  try {
    ran = NSTask::run(command, false);
  } catch (const TaskError& error) {
    LUM_LOG_ERROR << "Failed to run " << joined(command) << ": " << error.what();
    KIV_INSTALLER_EXIT("error");
    return LaunchctlLoadStatus::error;
  }
  // The runner's output is trimmed already.
  const std::string& output = ran.second;
  LaunchctlLoadStatus status = ran.first == 0 ? LaunchctlLoadStatus::success : LaunchctlLoadStatus::error;
  // The text outranks the exit status: even after an exit with 0, either phrase yields
  // serviceDisabled, which is the one status that makes runLaunchctlCommand enable the service and
  // try again.
  if (output.find("Service is disabled") != std::string::npos ||
      output.find("Input/output error") != std::string::npos) {
    status = LaunchctlLoadStatus::serviceDisabled;
  }
  KIV_INSTALLER_EXIT(status == LaunchctlLoadStatus::success ? "success"
                     : status == LaunchctlLoadStatus::error ? "error"
                                                            : "serviceDisabled");
  return status;
}

// The loader runs at most twice. A second serviceDisabled counts as failure, so a service that
// cannot be enabled does not cause an endless loop.
bool Context::runLaunchctlCommand(const std::function<LaunchctlLoadStatus()>& loader,
                                  const std::function<bool()>& enabler) const {
  switch (loader()) {
    case LaunchctlLoadStatus::success:
      return true;
    case LaunchctlLoadStatus::error:
      return false;
    case LaunchctlLoadStatus::serviceDisabled:
      break;
  }
  LUM_LOG_INFO << "Service disabled, re-enabling";
  if (!enabler()) {
    return false;
  }
  return loader() == LaunchctlLoadStatus::success;
}

namespace {

// An enabler: the tool ran and exited with 0.
bool enable(const std::vector<std::string>& command) {
  try {
    return NSTask::run(command, false).first == 0;
  } catch (const TaskError& error) {
    LUM_LOG_ERROR << "Failed to run " << command.front() << ": " << error.what();
    return false;
  }
}

}  // namespace

bool Context::launch_autoupdater_launch_daemon() const {
  KIV_INSTALLER_ENTER("");
  const bool ok = runLaunchctlCommand(
      [this] {
        return runLaunchctlProcess({"/bin/launchctl", "load", autoupdaterPlistPath});
      },
      [this] {
        return enable({"/bin/launchctl", "enable", "system/" + autoupdaterIdentifier});
      });
  KIV_INSTALLER_EXIT(ok);
  return ok;
}

bool Context::launch_helper_launch_agent() const {
  KIV_INSTALLER_ENTER("");
  try {
    // Clears out an already loaded copy first, because launchctl refuses to bootstrap a service
    // that is still loaded. On a first install there is nothing to unload, so neither the exit
    // status nor an exception stops the method.
    NSTask::run({"/bin/launchctl", "unload", helperPlistPath}, false);
  } catch (const TaskError& error) {
    LUM_LOG_ERROR << "Failed to unload the helper: " << error.what();
  }
  // Without an ordinary user there is no session to load the agent into. That is reported as true,
  // so that the caller does not take it for a failed launch.
  if (currentUserIsRoot) {
    KIV_INSTALLER_EXIT("true, current user is root");
    return true;
  }
  if (!currentUserID) {
    KIV_INSTALLER_EXIT("true, current user ID is unavailable");
    return true;
  }
  // Agents live in the user's own launchd domain, so uid 501 gives "gui/501" for bootstrap and
  // "gui/501/" plus the identifier for enable.
  const std::string uid = std::to_string(*currentUserID);
  const bool ok = runLaunchctlCommand(
      [&] {
        return runLaunchctlProcess({"/bin/launchctl", "bootstrap", "gui/" + uid, helperPlistPath});
      },
      [&] {
        return enable({"/bin/launchctl", "enable", "gui/" + uid + "/" + helperIdentifier});
      });
  KIV_INSTALLER_EXIT(ok);
  return ok;
}

// The environment can shorten the wait but not extend it. The whole text must be a number above 0
// and no larger than the default; "5s", "0" and an empty value are logged and ignored.
double Context::notificationWaitSeconds() {
  if (const char* text = std::getenv("KIV_INSTALLER_NOTIFICATION_WAIT")) {
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end != text && *end == '\0' && seconds > 0 && seconds <= ipc::KQNotificationRetryDefaultWaitSeconds) {
      return seconds;
    }
    LUM_LOG_WARNING << "Ignoring KIV_INSTALLER_NOTIFICATION_WAIT " << text;
  }
  return ipc::KQNotificationRetryDefaultWaitSeconds;
}

void Context::post_notification(const std::string& name, const std::string& response,
                                const platform::Dict& userInfo, unsigned defaultRetryFactor,
                                const NotificationHandler& handler) const {
  KIV_INSTALLER_ENTER(name);
  const auto loop = platform::dispatch::RunLoop::current();
  // The answer comes from the user's session: the console user's, as the kernel reports the
  // poster, is taken besides root's.
  if (!notifications_) {
    // The manager is made on the first call and reused, keeping that call's run loop. The uid is
    // copied into the check, and without a uid the check accepts nobody.
    const auto consoleUid = currentUserID;
    notifications_ = std::make_unique<ipc::KQNotificationRetryManager>(ipc::KQNotificationRetry::Context{
        &platform::distnotify::Center::defaultCenter(), loop,
        [consoleUid](uid_t uid) { return consoleUid && uid == *consoleUid; }});
  }
  // The flag is shared by the callback and the loop below, and lives as long as either holds it.
  auto done = std::make_shared<bool>(false);
  notifications_->postNotificationName(
      name, userInfo, true, response,
      [handler, done, loop](const std::shared_ptr<ipc::KQNotificationRetry>& retry, bool timedOut,
                            const std::optional<platform::distnotify::Notification>& answer) {
        // The handler runs before the flag is set, so its work is complete when post_notification
        // returns.
        handler(retry, timedOut, answer);
        *done = true;
        loop->stop();
      },
      notificationWaitSeconds(), ipc::KQNotificationRetryDefaultMaximumNumberOfRetries * defaultRetryFactor);
  // A return from the loop does not mean an answer, since the one-second timer ends it too; only
  // the flag does. If the callback has already run by now, the loop is skipped.
  while (!*done) {
    LUM_LOG_INFO << "Running loop";
    runCurrentLoop(1.0);
  }
  KIV_INSTALLER_EXIT("");
}

// Runs the current loop for at most the given time; another source that stops the loop ends it
// sooner.
void runCurrentLoop(double seconds) {
  const auto loop = platform::dispatch::RunLoop::current();
  const auto timer = loop->addTimer(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)),
      false, [loop] { loop->stop(); });
  loop->run();
  // After an early stop the timer is still pending. Left in place, it would cut short a later run
  // of the same loop.
  loop->removeSource(timer);
}

}  // namespace kiv::installer
