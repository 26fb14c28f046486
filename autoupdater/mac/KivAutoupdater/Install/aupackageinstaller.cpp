/*
 * Takes an update from download to installation. An asynchronous task fetches the package, which
 * is moved into the updates folder under its version, verified there, and offered to the console
 * user if there is one. Acceptance arrives as a separate call, which finds the file by its
 * version, verifies it again, runs the installer tool and judges the result by comparing versions.
 * upgradeInfo_ and folder_ carry the download's state from its start to its completion handler;
 * the alive flag and the generation number keep late completions from acting on it.
 */
#include "autoupdater/mac/KivAutoupdater/Install/aupackageinstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "autoupdater/mac/KivAutoupdater/Install/aucodesignature.h"
#include "autoupdater/mac/KivAutoupdater/Install/updatesfolder.h"
#include "platform/foundation/paths.h"
#include "platform/process/process.h"
#include "shared/logging/lumlog.h"
#include "shared/mac/kqaupreferences.h"
#include "shared/mac/kqversionnumber.h"

namespace kiv::autoupdater {

namespace {

namespace fs = std::filesystem;

// Reads errno as it stands now, so call it before any cleanup call that could overwrite it.
std::string errnoText() {
  return std::strerror(errno);
}

// Moves the downloaded file into the folder under `name`: a rename when both lie on one file
// system, else a copy beside the place and a rename over it.
bool moveInto(const fs::path& from, int folder, const std::string& name, std::string& error) {
  if (::renameat(AT_FDCWD, from.c_str(), folder, name.c_str()) == 0) {
    return true;
  }
  if (errno != EXDEV) {
    error = errnoText();
    return false;
  }
  kp::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // The copy grows under a hidden name, ".2.9.0.pkg.partial" for "2.9.0.pkg", so that a
  // half-written file does not bear the package's name. A leftover from an interrupted run is
  // removed first, because O_EXCL refuses to open an existing file.
  const std::string temporary = "." + name + ".partial";
  ::unlinkat(folder, temporary.c_str(), 0);
  kp::UniqueFd out(
      ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (in.get() < 0 || out.get() < 0) {
    error = errnoText();
    return false;
  }
  for (;;) {
    // With null offsets both file positions advance, so each call goes on where the last one
    // ended. One call copies at most 1 GiB: a 2.5 GiB file needs at least three, and a return of 0
    // then marks the end of the input.
    const auto copied = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (copied == 0) {
      break;
    }
    // An interrupted call falls through and is repeated; other failures drop the partial copy,
    // after the error text has been taken.
    if (copied < 0 && errno != EINTR) {
      error = errnoText();
      ::unlinkat(folder, temporary.c_str(), 0);
      return false;
    }
  }
  // Both names lie in the same folder, so this rename puts the complete copy in place in one step.
  // The downloaded original is removed only after it has succeeded.
  if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    error = errnoText();
    ::unlinkat(folder, temporary.c_str(), 0);
    return false;
  }
  ::unlink(from.c_str());
  return true;
}

}  // namespace

AUPackageInstaller::AUPackageInstaller(AUPackageInstallerHost& host, kp::net::UrlSession& session,
                                       std::string installerFolderPath)
    : host_(host), session_(session), installerFolderPath_(std::move(installerFolderPath)) {}

// A completion may still arrive after destruction. The handler holds only a weak pointer to the
// flag, so it finds the flag false or gone and returns before touching any member.
AUPackageInstaller::~AUPackageInstaller() {
  if (task_) {
    task_->cancel();
  }
  *alive_ = false;
}

std::optional<fs::path> AUPackageInstaller::localInstallPath(const std::string& versionString,
                                                             const std::string& folder) {
  // Version 2.9.0 gives "2.9.0.pkg" in the folder. An empty version would give a bare ".pkg" and
  // is refused; nullopt tells callers that there is no file to work with.
  const std::string name = versionString + ".pkg";
  if (versionString.empty() || !isPlainFileName(versionString) || !isPlainFileName(name)) {
    return std::nullopt;
  }
  return kp::sysPath(folder) / name;
}

void AUPackageInstaller::beginDownloadAndUpdate(const AUPackageUpdate& update) {
  LUM_LOG_INFO << "[KQUpgradeManager beginDownloadAndUpdate] - begin download for version "
               << update.versionString;
  // Must be set first: downloadNewInstaller reads the version from it, and the completion handler
  // uses it to name the file.
  upgradeInfo_ = update;
  downloadNewInstaller(update.downloadURL);
}

void AUPackageInstaller::downloadNewInstaller(const std::string& url) {
  LUM_LOG_INFO << "[KQUpgradeManager downloadNewInstaller] - download called with URL: " << url;
  std::string error;
  if (!upgradeInfo_ || !localInstallPath(upgradeInfo_->versionString, installerFolderPath_)) {
    LUM_LOG_WARNING
        << "[KQUpgradeManager downloadNewInstaller] - the update's version names no package file: "
        << (upgradeInfo_ ? upgradeInfo_->versionString : std::string("(none)"));
    upgradeInfo_.reset();
    return;
  }
  // A newer download replaces one still under way; the older one's end is ignored.
  if (task_) {
    task_->cancel();
    task_.reset();
  }
  // The handler captures this number. If the older download holds 4 and this one 5, a late
  // completion of the older one compares 4 with 5 and returns.
  const auto generation = ++generation_;
  folder_ = openUpdatesFolder(installerFolderPath_, error);
  if (folder_.get() < 0) {
    LUM_LOG_WARNING << "[KQUpgradeManager downloadNewInstaller] - Could not create install directory at path "
                    << kp::sysPath(installerFolderPath_).string() << ": " << error;
    upgradeInfo_.reset();
    return;
  }
  // A failure here does not stop the download: a file of the same name is removed separately
  // before the new one is moved in.
  if (!emptyFolder(folder_.get(), error)) {
    LUM_LOG_WARNING << "[KQUpgradeManager downloadNewInstaller] - failed to clear updates folder: " << error;
  }
  std::weak_ptr<bool> alive = alive_;
  task_ = session_.downloadTask(
      host_.requestWithURL(url),
      [this, alive, generation](const fs::path& location, auto, std::optional<kp::net::UrlError> failure) {
        const auto living = alive.lock();
        // The order matters: the flag is checked before generation_, a member that no longer
        // exists once the installer is destroyed.
        if (!living || !*living || generation != generation_) {
          return;
        }
        task_.reset();
        if (failure) {
          installerDownloadDidFailWithError(*failure);
        } else {
          installerDownloadDidFinish(location);
        }
      });
  // No task means that no completion handler will run, so the failure is recorded and the update
  // dropped here.
  if (!task_) {
    LUM_LOG_WARNING
        << "[KQUpgradeManager downloadNewInstaller] - download task could not be created, download failed";
    host_.recordMetric("UpdateDownloadFailed");
    upgradeInfo_.reset();
    return;
  }
  LUM_LOG_INFO << "[KQUpgradeManager downloadNewInstaller] - starting download";
  task_->resume();
}

void AUPackageInstaller::installerDownloadDidFailWithError(const kp::net::UrlError& error) {
  LUM_LOG_ERROR << "[KQUpgradeManager installerDownloadDidFailWithError:] - download failed with error: "
                << kp::net::UrlError::domain() << " " << error.code << " " << error.description;
  host_.recordMetric("UpdateDownloadFailed");
  upgradeInfo_.reset();
  folder_.reset();
}

void AUPackageInstaller::installerDownloadDidFinish(const fs::path& location) {
  LUM_LOG_INFO
      << "[KQUpgradeManager installerDownloadDidFinish] - installer download finished with location: "
      << location.string();
  const auto target =
      upgradeInfo_ ? localInstallPath(upgradeInfo_->versionString, installerFolderPath_) : std::nullopt;
  if (!upgradeInfo_ || !target || folder_.get() < 0) {
    LUM_LOG_ERROR << "[KQUpgradeManager installerDownloadDidFinish:] - invalid state, missing upgrade info "
                  << (upgradeInfo_ ? upgradeInfo_->description : std::string("(null)")) << " or install path "
                  << (target ? target->string() : std::string("(null)"));
    finishProcessingInstallerDownload();
    return;
  }
  LUM_LOG_INFO << "[KQUpgradeManager installerDownloadDidFinish] - local install app path is: "
               << target->string();
  const std::string name = target->filename().string();
  const int folder = folder_.get();
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
    LUM_LOG_ERROR
        << "[KQUpgradeManager installerDownloadDidFinish:] - failed to remove existing download with error: "
        << errnoText();
    finishProcessingInstallerDownload();
    return;
  }
  std::string error;
  if (!moveInto(location, folder, name, error)) {
    LUM_LOG_ERROR << "[KQUpgradeManager installerDownloadDidFinish:] - failed to move item with error: "
                  << error;
    finishProcessingInstallerDownload();
    return;
  }
  {
    // Mode 0555 grants read and execute to all and write to none. It is set through a descriptor
    // opened with O_NOFOLLOW, so a symbolic link under that name makes the open fail instead of
    // having its target changed.
    kp::UniqueFd placed(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (placed.get() < 0 || ::fchmod(placed.get(), 0555) != 0) {
      LUM_LOG_ERROR
          << "[KQUpgradeManager installerDownloadDidFinish:] - failed to set read execute permissions "
             "with error: "
          << errnoText();
      finishProcessingInstallerDownload();
      return;
    }
  }
  // Verified in its final place, before any prompt. A package that fails is deleted and counted in
  // a metric; one that passes stays in the folder even when no user is logged in to be asked.
  if (AUCodeSignature::verifyCodeSignatureAtPath(target->string())) {
    if (host_.hasConsoleUser()) {
      if (upgradeInfo_) {
        host_.promptKivUIForUpdateIfUIRunning(*upgradeInfo_);
      } else {
        LUM_LOG_ERROR << "[KQUpgradeManager installerDownloadDidFinish:] - Unexpected nil upgrade info";
      }
    } else {
      LUM_LOG_INFO << "[KQUpgradeManager installerDownloadDidFinish:] - no current GUI session so no prompt";
    }
  } else {
    LUM_LOG_ERROR
        << "[KQUpgradeManager installerDownloadDidFinish] - downloaded package failed code signature "
           "check, abandoning update";
    host_.recordMetric("UpdateDownloadInvalidCert");
    if (::unlinkat(folder, name.c_str(), 0) != 0) {
      LUM_LOG_ERROR << "[KQUpgradeManager installerDownloadDidFinish] - failed to delete package: "
                    << errnoText();
    }
  }
  finishProcessingInstallerDownload();
}

// Common end of every path through installerDownloadDidFinish. It drops only the download's state;
// a package that passed the check stays on disk for userAcceptedUpdate.
void AUPackageInstaller::finishProcessingInstallerDownload() {
  LUM_LOG_INFO << "[KQUpgradeManager finishProcessingInstallerDownload]";
  upgradeInfo_.reset();
  folder_.reset();
}

void AUPackageInstaller::userAcceptedUpdate(const AUPackageUpdate& update) {
  LUM_LOG_INFO << "[KQUpgradeManager userAcceptedUpdate:" << update.description << "]";
  upgradeInfo_ = update;
  // The path is worked out again from the version, so it need not be remembered since the
  // download. The signature check is repeated because the file may have changed or vanished while
  // the prompt was open.
  const auto path = localInstallPath(update.versionString, installerFolderPath_);
  LUM_LOG_INFO << "[KQUpgradeManager userAcceptedUpdate:] - local install path = "
               << (path ? path->string() : std::string("(null)"));
  if (path && AUCodeSignature::verifyCodeSignatureAtPath(path->string())) {
    launchInstallerAtPath(*path);
    return;
  }
  if (path) {
    removeRefusedPackage(path->filename().string());
  }
  // The programs that were quit for this update would otherwise stay closed.
  LUM_LOG_INFO << "Asking Helper to launch Kiv";
  host_.relaunchKiv();
}

void AUPackageInstaller::removeRefusedPackage(const std::string& name) {
  std::string error;
  const auto folder = openUpdatesFolder(installerFolderPath_, error);
  if (folder.get() < 0 || (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT)) {
    LUM_LOG_ERROR << "[KQUpgradeManager userAcceptedUpdate:] - failed to delete the refused package: "
                  << (folder.get() < 0 ? error : errnoText());
    return;
  }
  LUM_LOG_INFO << "[KQUpgradeManager userAcceptedUpdate:] - deleted the refused package " << name
               << "; the next check downloads the update afresh";
}

void AUPackageInstaller::launchInstallerAtPath(const fs::path& path) {
  std::string extension = path.extension().string();
  if (!extension.empty()) {
    extension.erase(0, 1);
  }
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension != "pkg") {
    LUM_LOG_ERROR
        << "[KQUpgradeManager launchInstallerAtPath:] - unable to launch installer with unknown type \""
        << extension << "\"";
    return;
  }
  host_.setAUIsRunning(false);
  launchInstallPackageAtPath(path);
}

void AUPackageInstaller::launchInstallPackageAtPath(const fs::path& path) {
  LUM_LOG_INFO << "[KQUpgradeManager launchInstallPackageAtPath:] - running installer at " << path.string()
               << ".";
  // A tool that cannot be started and one that exits with an error are treated differently: the
  // first is undone right here, while the second is only logged and left to
  // checkForInstallSuccess.
  const auto result =
      kp::process::runTool(kAUInstallerToolPath, {"-target", "LocalSystem", "-pkg", path.string()}, false);
  if (!result.started) {
    LUM_LOG_ERROR << "[KQUpgradeManager launchInstallPackageAtPath:] - threw exception launching task: "
                  << result.error;
    // Nothing was installed: this process goes on as it was, and the programs come back.
    host_.setAUIsRunning(true);
    LUM_LOG_INFO << "Asking Helper to launch Kiv";
    host_.relaunchKiv();
    return;
  }
  if (!result.output.empty()) {
    LUM_LOG_INFO << "[KQUpgradeManager launchInstallPackageAtPath:] - installer output: " << result.output;
  }
  if (result.status != 0) {
    LUM_LOG_ERROR << "[KQUpgradeManager launchInstallPackageAtPath:] - installer failed with exit code: "
                  << result.status;
  } else {
    LUM_LOG_INFO << "[KQUpgradeManager launchInstallPackageAtPath:] - installer completed successfully.";
  }
  checkForInstallSuccess(true);
}

// Judges an installation by comparing the current version with the expected one, taken from the
// legacy cache first and otherwise from the cached update. Equal or newer counts as installed:
// with 2.10.0 expected, a current 2.10.1 succeeds and 2.9.0 fails.
void AUPackageInstaller::checkForInstallSuccess(bool shouldRelaunchAfterInstallFailure) {
  std::optional<std::string> expected = host_.legacyCachedUpdateVersion();
  if (expected) {
    LUM_LOG_INFO << "Legacy cached version set: " << *expected;
  } else if (const auto cached = host_.cachedUpgradeInfo()) {
    LUM_LOG_INFO << "Cached update set: " << cached->description;
    expected = cached->versionString;
  }
  if (!expected) {
    LUM_LOG_INFO << "Cached update unavailable";
    LUM_LOG_INFO << "Reset isSilentUpdate to false";
    AUPreferencesHelper::setIsSilentUpdate(false);
    return;
  }
  LUM_LOG_INFO << "Cached update available = " << *expected
               << ", shouldRelaunchAfterInstallFailure = " << (shouldRelaunchAfterInstallFailure ? 1 : 0);
  const auto current = host_.currentVersion();
  // As version numbers: 2.10.0 is newer than 2.9.0.
  const bool installed = KQVersionNumber(current).compare(KQVersionNumber(*expected)) >= 0;
  // Read before the reset at the end, since it decides which metric is recorded.
  const bool silent = AUPreferencesHelper::getIsSilentUpdate();
  if (installed) {
    LUM_LOG_INFO << "Clearing install cache settings";
    host_.clearUpdatePromptState();
    LUM_LOG_INFO << (silent ? "Silent update install succeeded" : "Update install succeeded");
    host_.recordMetric(silent ? "SilentUpdateInstallSuccess" : "UpdateInstallSuccess");
  } else {
    LUM_LOG_INFO << "Install failed: current version (" << current.value_or("(null)")
                 << ") is not the same as cached update version (" << *expected << ").";
    LUM_LOG_INFO << (silent ? "Silent update install failed" : "Update install failed");
    host_.recordMetric(silent ? "SilentUpdateInstallFailed" : "UpdateInstallFailed");
  }
  // The flag governs the relaunch after either outcome, success as well as failure.
  if (shouldRelaunchAfterInstallFailure) {
    LUM_LOG_INFO << "Asking Helper to launch Kiv";
    host_.relaunchKiv();
  }
  LUM_LOG_INFO << "Reset isSilentUpdate to false";
  // Without this reset a later, prompted update would be counted as a silent one.
  AUPreferencesHelper::setIsSilentUpdate(false);
}

}  // namespace kiv::autoupdater
