/*
 * Works out a File Provider domain's temporary directory, and writes the names of processes that
 * must not trigger downloads to the user defaults. For a domain on an external volume the
 * directory lies below the state directory, so accessStateDirectoryIfNecessary has to record that
 * one before domainTempDir can return a path; otherwise the manager supplies it. The two cached
 * paths have no lock and rely on callers staying on the queue.
 */
#include "FileProviderExt/domainmanager.h"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "FileProviderExt/fpelog.h"
#include "platform/defaults/userdefaults.h"
#include "platform/foundation/os.h"
#include "shared/mac/fpeutil.h"
#include "shared/mac/processdenylists.h"

namespace kiv::extension {

namespace fs = std::filesystem;

namespace {

// The security-scoped access of a folder: here, whether this process may use it.
bool startAccessing(const fs::path& folder) {
  // All three rights are needed: reading lists the folder, writing makes entries in it, and
  // executing lets paths pass through it.
  return ::access(folder.c_str(), R_OK | W_OK | X_OK) == 0;
}

}  // namespace

// An empty managerFor, which is what the default nullptr becomes, is replaced by a lookup through
// Manager::forDomain, so managerFor_ can be called without a test.
DomainManager::DomainManager(kp::fileprovider::Domain domain, ManagerSource managerFor)
    : domain_(std::move(domain)),
      managerFor_(
          managerFor
              ? std::move(managerFor)
              : [](const kp::fileprovider::Domain& d) { return kp::fileprovider::Manager::forDomain(d); }),
      queue_(kp::dispatch::Queue::serial("com.kiv.desktop.domain_manager")) {}

DomainManager::~DomainManager() {
  if (stateStoreDir_) {
    queue_->sync([this] { stopAccessingStateDirectoryIfNecessary(); });
  }
}

bool DomainManager::isDomainOnExternalVolume() const {
  // Both conditions must hold: on an older system a domain that carries the volume key still uses
  // the manager's temporary directory.
  return kp::os::version() >= kp::os::Version{15, 0, 0} &&
         domain_.userInfo.count(FPEUtil::volumeUUIDKey()) > 0;
}

std::optional<fs::path> DomainManager::domainTempDir() {
  // Only a path that was found ends the search. Once kept, it is returned without checking that
  // the folder still exists.
  if (!domainTempDir_) {
    domainTempDir_ = isDomainOnExternalVolume() ? stateStoreDirectory() : systemTemporaryDirectory();
  }
  return domainTempDir_;
}

std::optional<fs::path> DomainManager::stateStoreDirectory() {
  if (!stateStoreDir_) {
    return std::nullopt;
  }
  const fs::path share = *stateStoreDir_ / kTmpDirName;
  std::error_code ec;
  fs::create_directories(share, ec);
  // create_directories reports no error for a folder that is already there. An error from either
  // call ends in an empty result.
  if (ec || !fs::is_directory(share, ec)) {
    return std::nullopt;
  }
  return share;
}

std::optional<fs::path> DomainManager::systemTemporaryDirectory() {
  auto manager = managerFor_(domain_);
  if (!manager) {
    return std::nullopt;
  }
  std::optional<kp::fileprovider::Error> error;
  auto folder = manager->temporaryDirectoryURL(error);
  // An error outweighs a folder: if both come back, the folder is dropped.
  return error ? std::nullopt : folder;
}

void DomainManager::accessStateDirectoryIfNecessary() {
  // A failed lookup below records nothing, so a later call gets past this test and tries again.
  if (!isDomainOnExternalVolume() || stateStoreDir_) {
    return;
  }
  auto manager = managerFor_(domain_);
  if (!manager) {
    KIVFP_LOG_WARNING << "Unable to get the domain's manager to start accessing our state store directory";
    return;
  }
  std::optional<kp::fileprovider::Error> error;
  auto folder = manager->stateDirectoryURL(error);
  if (error || !folder) {
    return;
  }
  // Recorded before the access check, so a failed check only logs a warning and the directory
  // stays in use.
  stateStoreDir_ = folder;
  if (!startAccessing(*stateStoreDir_)) {
    KIVFP_LOG_WARNING << "Call to start accessing the state store directory failed";
  }
}

void DomainManager::stopAccessingStateDirectoryIfNecessary() {
  if (!stateStoreDir_) {
    KIVFP_LOG_DEBUG << "State store dir isn't in use. No need to stop accessing it.";
  }
  // Access here is a permission check; there is nothing to give back.
}

std::vector<std::string> HydrationDenylist::getMacHydrationDenylist() {
  // The engine's built-in names, and the system's file panels and thumbnail agent besides.
  std::vector<std::string> names = macAccessDenylist;
  // The groups are appended in a fixed order, and a name found in two of them would appear twice.
  names.insert(names.end(), macHydrationDenylist.begin(), macHydrationDenylist.end());
  names.insert(names.end(),
               {"com.apple.appkit.xpc.openAndSavePanelService", "com.apple.quicklook.ThumbnailsAgent"});
  return names;
}

void HydrationDenylist::installBuiltInDenylist() {
  apply(getMacHydrationDenylist());
}

void HydrationDenylist::apply(const std::vector<std::string>& processNames) {
  auto defaults = kp::UserDefaults::standard();
  if (!defaults) {
    KIVFP_LOG_ERROR << "No standard defaults to store the non-materializing processes in";
    return;
  }
  kp::Array names;
  for (const std::string& name : processNames) {
    names.emplace_back(name);
  }
  // A std::exception from storing the list is logged and goes no further, so the caller carries
  // on.
  try {
    defaults->set(kDefaultsKey, kp::Value(std::move(names)));
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Failed to store the non-materializing processes: " << e.what();
  }
}

}  // namespace kiv::extension
