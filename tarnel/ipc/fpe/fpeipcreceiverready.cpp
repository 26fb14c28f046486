// fpeReady: instance identity, backing-store identity and the re-push of switches and claims.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/fpe/fpecontentpath.h"
#include "tarnel/fpe/domain/deletetombstoneresetenumeratormapstx.h"
#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/fpe/reimporttracker.h"
#include "tarnel/fpe/process/fpeprocessmanager.h"
#include "tarnel/ipc/enginepreferences.h"
#include "tarnel/ipc/fpe/fpeipcreceiver.h"
#include "tarnel/ipc/fpe/fpeipcutils.h"
#include "tarnel/ipc/fpe/setfpeinstanceidtx.h"
#include "tarnel/ports/fpesender.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/fmt.h"
#include "tarnel/runtime/transaction.h"
#include "tarnel/wire/metrics.h"

namespace kiv {
namespace {

namespace prefs = enginepreferences;

// Why the extension's temporary directory cannot be used, or nothing when it can. Content paths
// are later checked against it and their files moved into the cache, so it must be the domain's
// own temporary folder or a real folder inside it: never a folder of the user's own files,
// whatever the extension says and whoever the engine runs as.
std::optional<std::string> unusableTemporaryDirectory(
    const std::string& path, const std::vector<boost::filesystem::path>& domainFolders) {
  // lstat would resolve a relative path against the engine's working directory, which says nothing
  // about the extension's.
  if (!boost::filesystem::path(path).is_absolute()) {
    return "not an absolute path";
  }
  struct stat status {};
  // lstat describes the last path component itself; stat would follow a link there and the next
  // check could never see it.
  if (::lstat(path.c_str(), &status) != 0) {
    return std::string("cannot be read: ") + std::strerror(errno);
  }
  if (S_ISLNK(status.st_mode)) {
    return "a symbolic link";
  }
  if (!S_ISDIR(status.st_mode)) {
    return "not a directory";
  }
  if (status.st_uid != ::geteuid()) {
    return "not owned by the user";
  }
  // Without this, an empty list would fall through the loop and give the last reason, that the
  // folder lies elsewhere.
  if (domainFolders.empty()) {
    return "the domain's own temporary folder is not known";
  }
  for (const boost::filesystem::path& folder : domainFolders) {
    if (FpeContentPath::isFolderAtOrInside(folder, path)) {
      return std::nullopt;
    }
  }
  return "neither the domain's temporary folder nor a folder inside it";
}

}  // namespace

// Brings an extension that announces itself up to date under one hold of the engine mutex:
// identity and temporary directory first, then the connection, then what is sent over it. An
// exception at any step skips the later ones, but a transaction committed by an earlier helper
// stays committed.
void FpeIpcReceiver::fpeReady(const FpeReadyParams& readyParams) {
  KIV_LOG_INFO;
  try {
    CheckableMutexLock lock(engineMutex_);
    processBackingStoreIdentity(readyParams);
    processTempStorageDir(readyParams);
    KIV_LOG_INFO << "Initialized with FPE instance ID: " << readyParams.identifier;

    const std::string lastKnownInstanceId = dataModificationHandler_.getLastKnownFpeInstanceId();
    // An empty identifier never counts as a change. With A stored, B is a change, recorded and
    // followed by a reset; A again resets only when there is no connection.
    if (!readyParams.identifier.empty() && readyParams.identifier != lastKnownInstanceId) {
      handleFpeInstanceIdChange(readyParams.identifier);
      const FpeConnectResult reset = fpeSender_->reset();
      // While the flag is false a change only raises it; the metrics and the enumerator signal
      // come with later ones. Starting from false, A to B sets the flag and B to C reports.
      if (instanceIdChangeSeen_) {
        boost::optional<unsigned long long> transportErrorType;
        if (reset.transportErrorType) {
          transportErrorType = *reset.transportErrorType;
        }
        metrics::sendFpeIpcResetMetrics(transportErrorType, reset.otherError, ipcSender_);
        if (domain_.isMountingOnExternalDrive()) {
          domain_.signalWSEnumerator();
        }
      } else {
        instanceIdChangeSeen_ = true;
      }
    } else if (!fpeSender_->getIsConnected()) {
      // The same extension instance back after the engine restarted: nothing has opened the
      // connection yet, and the blocked-process list below is sent only over an open one.
      fpeSender_->reset();
    }

    processManager_.sendInitialBlockedProcessNamesToFPE();

    // Read once so that the extension and the domain get the same value; a key that was never
    // stored counts as off.
    const bool spotlightEnabled = database_.getPreference(prefs::kSpotlightSearchIntegrationEnabled, false);
    fpeSender_->setSpotlightSearchIntegrationEnabled(spotlightEnabled);
    domain_.setSpotlightSearchEnabled(spotlightEnabled);

    const bool knownFolderRedirectionEnabled =
        database_.getPreference(prefs::kMacKnownFolderRedirectionEnabled, false);
    fpeSender_->setMacKnownFolderRedirectionEnabled(knownFolderRedirectionEnabled);

    // Depends on the active claim alone, so the parent is set as protected even with the
    // redirection switch off or the claim push below skipped.
    if (database_.getPreference(prefs::kKnownFolderRedirectionClaimActive, false)) {
      fleFactory_.setProtectedKnownFolderParent(claimedKnownFolderParentInodeId());
    }

    // The first true condition ends the chain: an unconfirmed release keeps the missing-parent
    // check from running, and either of the two keeps a pending claim from being sent again.
    if (resendRemoteDeleteReleaseIfPending()) {
      KIV_LOG_INFO << "Known Folder Redirection: skipped claim re-push because a deleted-parent release is "
                      "unconfirmed";
    } else if (releaseKnownFoldersIfClaimedParentIsMissing()) {
      KIV_LOG_INFO << "Known Folder Redirection: skipped claim re-push because the parent folder is gone";
    } else if (knownFolderRedirectionEnabled && fpeSender_->pendingKnownFolderClaim.load()) {
      const std::int64_t parentInodeId = fpeSender_->pendingKnownFolderClaimParentInodeId.load();
      if (parentInodeId != 0) {
        fpeSender_->claimKnownFolders(parentInodeId);
        KIV_LOG_INFO << "Known Folder Redirection: re-pushing pending claim for parentInodeId: "
                     << parentInodeId;
        ipcSender_.sendMetric(MetricData("known_folder_redirection",
                                         "KNOWN_FOLDER_REDIRECTION_CLAIM_REPUSHED", MetricType::COUNT, 1, {},
                                         {}));
      }
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "fpeReady");
  }
}

void FpeIpcReceiver::processBackingStoreIdentity(const FpeReadyParams& readyParams) {
  if (!readyParams.__isset.backingStoreIdentity) {
    KIV_LOG_INFO << "backingStoreIdentity: not set";
    return;
  }
  const std::string& identity = readyParams.backingStoreIdentity;
  KIV_LOG_INFO << "backingStoreIdentity: " << fmt::printableAscii(identity);
  const std::optional<std::string> saved = database_.getLastBackingStoreIdentity();
  // With nothing saved yet there is no change to report, so the tracker and the metric are left
  // out.
  if (!saved) {
    saveBackingStoreIdentity(identity);
    return;
  }
  if (*saved == identity) {
    KIV_LOG_INFO << "Saved backing store identity matches";
    return;
  }
  KIV_LOG_WARNING << "Saved backing store identity does not match: " << fmt::printableAscii(*saved)
                  << " - a reimport may be occurring.";
  // Saving comes after the notification: if the notification throws, the old identity is still
  // stored and the next fpeReady finds the mismatch again.
  reimportTracker_.notifyBackingStoreIdentityChange();
  saveBackingStoreIdentity(identity);
  MetricInfo metric;
  metric.__set_metricName("FPE_BACKING_STORE_IDENTITY_CHANGED");
  metric.__set_moduleName("fpeipcreceiver");
  sendMetric(metric);
}

void FpeIpcReceiver::processTempStorageDir(const FpeReadyParams& readyParams) {
  if (!readyParams.__isset.tempStorageDir) {
    KIV_LOG_WARNING << "The temporary storage directory was not sent to Tarnel";
    return;
  }
  std::vector<boost::filesystem::path> domainFolders = domain_.getDomainTemporaryDirectories();
  // Both parts matter: once the domain is registered, an empty list is no longer a reason to wait,
  // and takeTemporaryDirectory refuses the path instead.
  if (domainFolders.empty() && !domainRegistered_) {
    // An extension that runs already announces itself as soon as the engine's server accepts,
    // which is before the drive registers the domain.
    KIV_LOG_INFO << "The domain is not registered yet: the temporary storage directory "
                 << fmt::printableAscii(readyParams.tempStorageDir) << " is checked once it is";
    pendingTemporaryDirectory_ = readyParams.tempStorageDir;
    return;
  }
  // Drops a path kept by an earlier call, which domainRegistered would otherwise apply over this
  // newer one.
  pendingTemporaryDirectory_.reset();
  takeTemporaryDirectory(readyParams.tempStorageDir, domainFolders);
}

void FpeIpcReceiver::domainRegistered() {
  CheckableMutexLock lock(engineMutex_);
  // The flag changes under the mutex that fpeReady holds, so a path that came earlier with no
  // folders known is waiting here, and a later one is checked at once.
  domainRegistered_ = true;
  // The exchange empties the pending path, so a repeated call does not apply it again.
  if (const std::optional<std::string> pending = std::exchange(pendingTemporaryDirectory_, std::nullopt)) {
    takeTemporaryDirectory(*pending, domain_.getDomainTemporaryDirectories());
  }
}

// A refused path leaves the domain's current temporary directory unchanged.
void FpeIpcReceiver::takeTemporaryDirectory(const std::string& path,
                                            const std::vector<boost::filesystem::path>& domainFolders) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  if (const std::optional<std::string> reason = unusableTemporaryDirectory(path, domainFolders)) {
    KIV_LOG_WARNING << "Ignoring the temporary storage directory " << fmt::printableAscii(path) << ": "
                    << *reason;
    return;
  }
  domain_.setTemporaryDirectory(boost::filesystem::path(path));
}

void FpeIpcReceiver::handleFpeInstanceIdChange(const std::string& newInstanceId) {
  KIV_LOG_INFO << "Resetting DeleteTombstoneManager FolderToEnumerators and EnumeratorToDeletedItems maps";
  TransactionsOnThread transactions(database_);
  // The add calls are static and name no transaction object; they rely on the one opened above for
  // this thread, so it has to exist first. These steps and the table changes below end in the one
  // commit.
  TransactionsOnThread::add<SetFpeInstanceIdTx>(dataModificationHandler_, newInstanceId);
  TransactionsOnThread::add<DeleteTombstoneResetEnumeratorMapsTx>(deleteTombstoneManager_);
  dataModificationHandler_.truncateDeleteTombstoneTables();
  dataModificationHandler_.truncateItemChangeFpeInstanceIdTable();
  dataModificationHandler_.startTrackingFpeInstanceId(newInstanceId);
  transactions.commit();
}

// Opens its own transaction, since fpeReady holds the mutex but has opened no transaction when it
// gets here.
void FpeIpcReceiver::saveBackingStoreIdentity(const std::string& identity) {
  KIV_LOG_INFO << "Saving new backing store identity";
  TransactionsOnThread transactions(database_);
  database_.saveBackingStoreIdentity(identity);
  transactions.commit();
}

}  // namespace kiv
