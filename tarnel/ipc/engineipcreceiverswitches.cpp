// Feature switches and preferences on the base receiver: the defaults of the switches that only
// the platform receiver serves, the process block lists, the background-download flag and
// parent-process logging.
#include "tarnel/ipc/baseengineipcreceiver.h"

#include <sstream>

#include "shared/logging/log.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/process/fpeprocessmanager.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"

namespace kiv {

// The throw stands outside a try block, so NOT_IMPLEMENTED goes to the caller directly and not
// through translateCurrentExceptionToIPCException. It also comes before anything is logged or
// locked, so the call is harmless with the engine mutex held.
void BaseEngineIpcReceiver::setMarkForOffline(std::int64_t, bool) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::enableMarkForOffline(bool) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::enableHideUnhide(bool) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::setContextMenuFeatureEnabled(ContextMenuFeature::type, bool) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::enableReuploadDetection(bool) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::enableAggressiveReuploadDetection(bool) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::enableDeletionGapReuploadDetection(bool) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::enableSpotlightSearchIntegration(bool) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::enableMacKnownFolderRedirection(bool) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

// The inode is not looked at, so an unknown folder gets the same answer as an existing one.
void BaseEngineIpcReceiver::claimKnownFolders(std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::releaseKnownFolders() {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

// Sending the same name again is allowed: the test blocks "Scanner" twice and then "SCANNER", and
// the list handed on still holds one entry for them.
void BaseEngineIpcReceiver::sendUserBlockedProcess(const std::string& processName) {
  KIV_LOG_INFO << "processName: " << processName;
  try {
    // The lock is taken inside the try block and handed on as an argument, so it has to exist
    // before the process manager is called.
    CheckableMutexLock lock(engineMutex_);
    processManager_.addBannedProcess(processName, lock);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "sendUserBlockedProcess", false);
  }
}

// The log line is put together before the engine lock is taken, so a long list does not hold up
// other users of the mutex while it is formatted.
void BaseEngineIpcReceiver::sendServerBlockedProcesses(const std::vector<std::string>& processNames) {
  std::ostringstream text;
  text << "Received process denylist: ";
  if (processNames.empty()) {
    text << "(empty)";
  }
  // The separator goes before each name but the first: alpha and beta give "alpha", "beta" with no
  // comma at the end, and an empty list skips the loop.
  for (std::size_t i = 0; i < processNames.size(); ++i) {
    text << (i == 0 ? "" : ", ") << '"' << processNames[i] << '"';
  }
  KIV_LOG_INFO << text.str();
  try {
    CheckableMutexLock lock(engineMutex_);
    // The list replaces the previous server list as a whole. An empty one is passed on too, since
    // it brings the built-in names back.
    processManager_.setServerBannedProcessNames(processNames, lock);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "sendServerBlockedProcesses", false);
  }
}

void BaseEngineIpcReceiver::setBackgroundDownloadRequired(std::int64_t fileInodeId, bool state) {
  KIV_LOG_INFO << "Setting isBackgroundDownloadRequired for inodeId: " << fileInodeId
               << ", state: " << (state ? 1 : 0);
  try {
    CheckableMutexLock lock(engineMutex_);
    // The result is used without a null check because getFile reports a bad id by throwing: the
    // test gets ITEM_DOESNT_EXIST for an unknown inode and ITEM_CONFLICT for a folder.
    fileTreeManager_.getFile(InodeId(fileInodeId))->setBackgroundDownloadRequired(state);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "setBackgroundDownloadRequired", false);
  }
}

void BaseEngineIpcReceiver::itemIconStatusChanged(const std::string&, SyncIconOverlay::type,
                                                  ProblemItemReason::type) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::collabStateChanged(std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::enableDBMismatchDetection(bool) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

// An atomic switch of the process manager: no engine lock.
void BaseEngineIpcReceiver::enableParentProcessLogging(bool enable) {
  KIV_LOG_INFO << "enable parent process logging: " << (enable ? 1 : 0);
  // There is no try block here, so an exception from the process manager would reach the caller
  // untranslated.
  processManager_.setParentProcessLogging(enable);
}

void BaseEngineIpcReceiver::reportUnprocessedMovesAndRenames(const std::vector<std::int64_t>&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::enableFpeRemoteWinsFolderMerging(bool) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::maybeDoShellNotification(std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

}  // namespace kiv
