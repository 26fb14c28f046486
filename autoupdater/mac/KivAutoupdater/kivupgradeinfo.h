// One available update as the manifest or the pending-update state names it, and the requests the
// updater makes.
#pragma once

#include <memory>
#include <string>

#include "platform/net/urlsession.h"
#include "shared/mac/kqversionnumber.h"

namespace kiv::au {

inline constexpr const char* kAUUpdateInstallPath =
    "/Library/Application Support/Kiv/Kiv/Autoupdater/Updates";

class KIVUpgradeInfo {
 public:
  KIVUpgradeInfo(std::string versionString, std::string downloadURL);

  const std::string& versionString() const { return versionString_; }
  const std::string& downloadURL() const { return downloadURL_; }
  // kAUUpdateInstallPath/<version>.pkg, as the macOS path (sysPath places it).
  const std::string& localInstallPath() const { return localInstallPath_; }
  const KQVersionNumber& version() const { return version_; }
  bool required = false;

  std::string description() const;

 private:
  std::string versionString_;
  std::string downloadURL_;
  std::string localInstallPath_;
  KQVersionNumber version_;
};

class AUURLRequest {
 public:
  // "Kiv/<CFBundleVersion>;Darwin/<major>.<minor>.<patch>;i386/64bit"
  static std::string userAgent();
  static kiv::platform::net::UrlRequest requestWithURL(const std::string& url);
};

}  // namespace kiv::au
