// The update manager's download, verification and installation steps: the package of a chosen
// update is fetched into the updates folder, checked, offered through the manager, checked again
// when the user-facing side lets it go ahead, installed with the system installer, and the outcome
// judged by the running version. KIVUpgradeManager owns one and forwards these operations to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/uniquefd.h"
#include "platform/net/urlsession.h"

namespace kiv::autoupdater {

inline constexpr char kAUUpdateInstallPath[] = "/Library/Application Support/Kiv/Kiv/Autoupdater/Updates";
inline constexpr char kAUInstallerToolPath[] = "/usr/sbin/installer";

// What these steps need of an update (KIVUpgradeInfo).
struct AUPackageUpdate {
  std::string versionString;
  std::string downloadURL;
  // The update's description, for the logs.
  std::string description;
};

// The manager's side of the steps; called on the thread the steps run on.
class AUPackageInstallerHost {
 public:
  virtual ~AUPackageInstallerHost() = default;
  virtual void recordMetric(const std::string& name) = 0;
  virtual kp::net::UrlRequest requestWithURL(const std::string& url) = 0;
  virtual void setAUIsRunning(bool running) = 0;
  virtual bool hasConsoleUser() = 0;
  virtual void promptKivUIForUpdateIfUIRunning(const AUPackageUpdate& update) = 0;
  virtual std::optional<std::string> legacyCachedUpdateVersion() = 0;
  virtual std::optional<AUPackageUpdate> cachedUpgradeInfo() = 0;
  virtual void clearUpdatePromptState() = 0;
  virtual void relaunchKiv() = 0;
  // The running program's short version.
  virtual std::optional<std::string> currentVersion() = 0;
};

// Runs on one thread, the one that receives the session's completions (the main thread in the
// daemon); not thread-safe. The host and the session must outlive it.
class AUPackageInstaller {
 public:
  AUPackageInstaller(AUPackageInstallerHost& host, kp::net::UrlSession& session,
                     std::string installerFolderPath = kAUUpdateInstallPath);
  ~AUPackageInstaller();
  AUPackageInstaller(const AUPackageInstaller&) = delete;
  AUPackageInstaller& operator=(const AUPackageInstaller&) = delete;

  // Where an update's package is kept (under sysPath); none for a version that is no plain file
  // name.
  static std::optional<std::filesystem::path> localInstallPath(
      const std::string& versionString, const std::string& folder = kAUUpdateInstallPath);

  void beginDownloadAndUpdate(const AUPackageUpdate& update);
  void downloadNewInstaller(const std::string& url);
  void installerDownloadDidFinish(const std::filesystem::path& location);
  void installerDownloadDidFailWithError(const kp::net::UrlError& error);
  void finishProcessingInstallerDownload();
  void userAcceptedUpdate(const AUPackageUpdate& update);
  void launchInstallerAtPath(const std::filesystem::path& path);
  void launchInstallPackageAtPath(const std::filesystem::path& path);
  void checkForInstallSuccess(bool shouldRelaunchAfterInstallFailure);

  const std::optional<AUPackageUpdate>& upgradeInfo() const { return upgradeInfo_; }

 private:
  // A package refused when it is to be installed would be found in the updates folder and offered
  // again at every check: it is removed, so that the next check downloads the update afresh.
  void removeRefusedPackage(const std::string& name);

  AUPackageInstallerHost& host_;
  kp::net::UrlSession& session_;
  const std::string installerFolderPath_;
  std::optional<AUPackageUpdate> upgradeInfo_;
  // The updates folder as opened for the download under way.
  kp::UniqueFd folder_;
  std::shared_ptr<kp::net::UrlSessionTask> task_;
  // Counts downloads, so that the end of one replaced by a newer one is told apart.
  std::uint64_t generation_ = 0;
  // Cleared at destruction, so that a completion already queued does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kiv::autoupdater
