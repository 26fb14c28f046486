// The receiver's frame: construction, readiness, the status calls and the hooks that the base
// class gives a body.
#include "tarnel/ipc/baseengineipcreceiver.h"

#include <boost/thread/future.hpp>

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/fpe/fpemarkforofflinehandler.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

// Apart from the notifier, whose ownership is shared, the receiver keeps plain references, so
// every object passed in must outlive it. The initialisers follow the order in which the header
// declares the members.
BaseEngineIpcReceiver::BaseEngineIpcReceiver(
    Downloader& downloader, FileTreeManager& fileTreeManager, FpeCache& cache,
    BackgroundCache& backgroundCache, FpeFleFactory& fleFactory, CheckableMutex& engineMutex,
    std::shared_ptr<FSNotifier> notifier, FolderFetcher& folderFetcher, FpeDatabase& database,
    FpeFleSender& fleSender, FpeDataModificationHandler& dataModificationHandler,
    LastUsedTimeHandler& lastUsedTimeHandler, FpeMarkForOfflineHandler& markForOfflineHandler,
    boost::promise<AppInfo>& appInfoPromise, SystemClock& clock, IsMarkedForOffline& isMarkedForOffline,
    FPEProcessManager& processManager, IpcSender& ipcSender)
    : downloader_(downloader),
      fileTreeManager_(fileTreeManager),
      backgroundCache_(backgroundCache),
      cache_(cache),
      fleFactory_(fleFactory),
      engineMutex_(engineMutex),
      notifier_(std::move(notifier)),
      folderFetcher_(folderFetcher),
      dataModificationHandler_(dataModificationHandler),
      database_(database),
      fleSender_(fleSender),
      lastUsedTimeHandler_(lastUsedTimeHandler),
      appInfoPromise_(appInfoPromise),
      clock_(clock),
      markForOfflineHandler_(markForOfflineHandler),
      isMarkedForOffline_(isMarkedForOffline),
      processManager_(processManager),
      ipcSender_(ipcSender) {}

BaseEngineIpcReceiver::~BaseEngineIpcReceiver() = default;

// A second call finds the promise satisfied; the promise's error ends the one-way call on the
// server side and nothing changes.
void BaseEngineIpcReceiver::engineReady(const AppInfo& appInfo) {
  KIV_LOG_INFO;
  // Set before the promise is fulfilled, so a thread woken by the promise's future already finds
  // the flag true. A repeated call merely stores true again before set_value throws.
  engineReadyReceived_ = true;
  appInfoPromise_.set_value(appInfo);
}

void BaseEngineIpcReceiver::onlineStatus(OnlineStatus::type onlineStatus) {
  KIV_LOG_INFO << "online status: " << onlineStatus;
  try {
    // Taken inside the try block, so an exception releases the mutex before the handler below
    // translates it.
    CheckableMutexLock lock(engineMutex_);
    if (onlineStatus == OnlineStatus::ONLINE) {
      // Runs only on a report of ONLINE and before the platform hook; if it throws, the hook is
      // skipped for this report.
      markForOfflineHandler_.recheckMarkedForOfflineAfterReturningOnline();
    }
    platformSpecificOnlineStatusHandling(onlineStatus);
  } catch (...) {
    // Has to be called from within the catch block, because it works on the exception currently
    // being handled.
    translateCurrentExceptionToIPCException(__LINE__, "onlineStatus", false);
  }
}

void BaseEngineIpcReceiver::syncingStatus(SyncingStatus::type) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::problemStatus(ProblemStatus::type) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

// An override is entered with the engine mutex already held, for every status and not just ONLINE;
// what it throws is translated by onlineStatus.
void BaseEngineIpcReceiver::platformSpecificOnlineStatusHandling(OnlineStatus::type) {}

void BaseEngineIpcReceiver::checkValidItemType(ItemType::type type) {
  // The test relies on the numeric order of the enum: LEGACY_FUSE_PACKAGE and every value above it
  // are refused, so a type added with a higher number stays refused until an override accepts it.
  if (type >= ItemType::LEGACY_FUSE_PACKAGE) {
    KIV_LOG_INFO << "Item type not implemented: " << type;
    throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
  }
}

void BaseEngineIpcReceiver::additionalCreateItemCommittedCleanup(InodeId) {}

void BaseEngineIpcReceiver::platformSpecificMFOFileEviction(InodeId) {}

void BaseEngineIpcReceiver::platformSpecificEvictGSuiteFile(InodeId) {}

void BaseEngineIpcReceiver::setPlatformSpecificFileAttributes(FSFilePtr, const NodeMetadata&) {}

void BaseEngineIpcReceiver::handleNodeUpdatedInDBTx(const FSNodePtr& node, bool updateTimestamps) {
  // Opened before the handler runs so that its database changes belong to this unit of work. The
  // engine mutex is not taken here.
  TransactionsOnThread transactions(database_);
  dataModificationHandler_.handleNodeUpdated(
      BaseDataModificationHandler::SilentModificationEvent(node, updateTimestamps));
  // Reached only when the handler returns normally; an exception leaves the unit of work
  // uncommitted, and its changes are undone.
  transactions.commit();
}

}  // namespace kiv
