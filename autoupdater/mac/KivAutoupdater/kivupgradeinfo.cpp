/*
 * Builds the record of one available update, with its package path and comparable version, and the
 * web requests that carry the updater's User-Agent.
 */
#include "autoupdater/mac/KivAutoupdater/kivupgradeinfo.h"

#include <cstdio>

#include "platform/foundation/bundle.h"
#include "platform/foundation/os.h"

namespace kiv::au {

// Members are initialised in the order the class declares them, so versionString_ has to stay
// ahead of localInstallPath_ and version_, which read it after the parameter was moved from.
// Version "2.5" gives a path ending in Updates/2.5.pkg.
KIVUpgradeInfo::KIVUpgradeInfo(std::string versionString, std::string downloadURL)
    : versionString_(std::move(versionString)),
      downloadURL_(std::move(downloadURL)),
      localInstallPath_(std::string(kAUUpdateInstallPath) + "/" + versionString_ + ".pkg"),
      version_(versionString_) {}

std::string KIVUpgradeInfo::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<KIVUpgradeInfo: " + std::string(address) + ", versionString: " + versionString_ +
         ", downloadURL: " + downloadURL_ + ", localInstallPath: " + localInstallPath_ +
         ", required: " + (required ? "1" : "0") + ">";
}

// Without a main bundle, or with a CFBundleVersion that is not text, the version stays empty and
// the result begins "Kiv/;Darwin/".
std::string AUURLRequest::userAgent() {
  std::string version;
  if (const auto bundle = kp::Bundle::main()) {
    const auto value = bundle->info("CFBundleVersion");
    if (const std::string* text = value ? value->get<std::string>() : nullptr) {
      version = *text;
    }
  }
  const auto os = kp::os::version();
  return "Kiv/" + version + ";Darwin/" + std::to_string(os.major) + "." + std::to_string(os.minor) + "." +
         std::to_string(os.patch) + ";i386/64bit";
}

kiv::platform::net::UrlRequest AUURLRequest::requestWithURL(const std::string& url) {
  kiv::platform::net::UrlRequest request;
  request.url = url;
  request.headers.emplace_back("User-Agent", userAgent());
  return request;
}

}  // namespace kiv::au
