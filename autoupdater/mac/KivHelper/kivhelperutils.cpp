/*
 * Finds the installed copy of the main sync application, starts it and tells whether a bundle has
 * a running program. A launch first picks a path from the registered copies, then opens it on a
 * global queue while the caller waits for a bounded time, and finally looks through the running
 * applications to confirm the start. Results of a launch go to the log only, so a caller that
 * needs to know must ask is_lum_running itself.
 */
#include "autoupdater/mac/KivHelper/kivhelperutils.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "platform/dispatch/queue.h"
#include "platform/foundation/paths.h"
#include "platform/process/applications.h"
#include "platform/process/openapplication.h"
#include "platform/process/process.h"
#include "shared/logging/lumlog.h"
#include "shared/mac/kivprograms.h"

namespace kiv::helper {

namespace process = platform::process;

namespace {

constexpr auto kLaunchWait = std::chrono::seconds(30);

// Joins the items for the log: {"a", "b"} gives "[a, b]" and an empty vector gives "[]".
std::string listing(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    text += (i == 0 ? "" : ", ") + items[i];
  }
  return text + "]";
}

// The creation (birth) time of a file in nanoseconds since the epoch; none when the file system
// does not keep one.
std::optional<long long> creationDate(const std::string& path, std::string& error) {
  // AT_SYMLINK_NOFOLLOW dates a symbolic link itself, not its target. On failure error is filled;
  // when only the birth time is lacking it stays as passed in, so the caller must hand over an
  // empty string to tell the two apart.
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  // statx can succeed without supplying the birth time; the returned mask says whether the field
  // was filled.
  if ((info.stx_mask & STATX_BTIME) == 0) {
    return std::nullopt;
  }
  // For example, 2 s and 5 ns become 2'000'000'005, so copies created within the same second still
  // compare correctly.
  return static_cast<long long>(info.stx_btime.tv_sec) * 1'000'000'000LL + info.stx_btime.tv_nsec;
}

}  // namespace

std::vector<std::string> urls_for_bundle_identifier(const std::string& bundleIdentifier) {
  LUM_LOG_INFO << "urls_for_bundle_identifier Start, bundleIdentifier=" << bundleIdentifier;
  auto urls = process::applicationURLs(bundleIdentifier);
  if (urls.empty()) {
    LUM_LOG_ERROR << "Failed to find urls";
    return {};
  }
  LUM_LOG_INFO << "urls: " << listing(urls);
  return urls;
}

bool is_app_running(const std::string& bundleIdentifier) {
  LUM_LOG_INFO << "is_app_running(_:)";
  std::vector<std::string> apps;
  for (const auto& application : process::runningApplications(bundleIdentifier)) {
    // The applications of this machine, wherever their bundles lie.
    if (process::isOfThisMachine(application.pid)) {
      apps.push_back(std::to_string(application.pid) + " " + application.executablePath);
    }
  }
  LUM_LOG_INFO << "Apps: " << listing(apps);
  return !apps.empty();
}

bool is_lum_running() {
  LUM_LOG_INFO << "is_lum_running()";
  const bool running = is_app_running(kivBundleIdentifier);
  LUM_LOG_INFO << "Running: " << (running ? "true" : "false");
  return running;
}

std::string path_of_installed_kiv_app() {
  const auto urls = urls_for_bundle_identifier(kivBundleIdentifier);
  if (urls.empty()) {
    return platform::sysPath(kKivInstalledApplicationPath).string();
  }
  // A single copy needs no comparison, so its creation date is not read.
  if (urls.size() == 1) {
    return urls.front();
  }
  std::optional<std::pair<long long, std::string>> newest;
  for (const auto& url : urls) {
    std::string error;
    const auto created = creationDate(url, error);
    if (!created) {
      if (!error.empty()) {
        LUM_LOG_ERROR << "Can't get creation date for " << url << ": " << error;
      } else {
        LUM_LOG_ERROR << "Can't get creation date key for " << url;
      }
      continue;
    }
    // The strict comparison keeps the earlier entry on a tie: dates 100, 200, 200 select the
    // second copy. Copies without a date were skipped above and cannot win.
    if (!newest || *created > newest->first) {
      newest = std::make_pair(*created, url);
    }
  }
  if (!newest) {
    LUM_LOG_ERROR << "Failed to obtain newest app url, using first";
    return urls.front();
  }
  return newest->second;
}

void launch_app_with_open_application() {
  LUM_LOG_INFO << "launch_app_with_open_application Start";
  const std::string path = path_of_installed_kiv_app();
  LUM_LOG_INFO << "installed_kiv_app_path: " << path;
  // Shared with the queued task because this function may time out and return first; a promise on
  // its stack would then be gone when the task calls set_value.
  auto done = std::make_shared<std::promise<void>>();
  auto signalled = done->get_future();
  // The workspace answers on a queue of its own while this thread waits for it.
  platform::dispatch::Queue::global().async([done, path] {
    const auto opened = process::openApplication(path);
    if (opened.pid <= 0) {
      LUM_LOG_ERROR << "Kiv app failed to launch: " << opened.error;
    } else {
      LUM_LOG_INFO << "Kiv app launched: <NSRunningApplication pid=" << opened.pid << " "
                   << opened.executablePath << ">";
      // The program has replaced the starter by the time the workspace answers.
      if (is_lum_running()) {
        LUM_LOG_INFO << "Kiv app is running successfully!";
      } else {
        LUM_LOG_ERROR << "Kiv app launch failed!";
      }
    }
    // Signalled after failed starts too, so "completed" below means that the attempt ended, not
    // that the application runs.
    done->set_value();
  });
  // A timeout ends only the waiting. The queued task is not cancelled and may still open the
  // application later.
  if (signalled.wait_for(kLaunchWait) == std::future_status::ready) {
    LUM_LOG_INFO << "Kiv app launch completed within the specified time";
  } else {
    LUM_LOG_ERROR << "Kiv app launch timed out";
  }
}

}  // namespace kiv::helper
