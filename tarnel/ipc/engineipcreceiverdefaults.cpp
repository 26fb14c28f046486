// The base receiver's answers to the calls that only the platform receiver serves, the process
// block lists, the background-download flag and parent-process logging.
#include "tarnel/ipc/baseengineipcreceiver.h"

#include "tarnel/ipc/ipcexception.h"

namespace kiv {

// The parameters have no names because none is read: whatever inode or flag arrives, the call ends
// in the exception, with no lock taken and no state changed. An override has to replace this body
// and not call it, since it never returns normally.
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

// Switching off is refused like switching on: a call with false throws as well, so a caller cannot
// use it as a harmless default.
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

// The inode is not looked up, so an unknown one gets NOT_IMPLEMENTED and not ITEM_DOESNT_EXIST.
void BaseEngineIpcReceiver::claimKnownFolders(std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

// Throws whether or not a claim came before, as the base class keeps no record of claims.
void BaseEngineIpcReceiver::releaseKnownFolders() {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::sendUserBlockedProcess(const std::string&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

// An empty list is no exception: it is refused just like a filled one.
void BaseEngineIpcReceiver::sendServerBlockedProcesses(const std::vector<std::string>&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::setBackgroundDownloadRequired(std::int64_t, bool) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

// Neither the string nor the two enum values are checked first, so a malformed argument gets the
// same code as a good one.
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

void BaseEngineIpcReceiver::enableParentProcessLogging(bool) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

// The inodes are dropped with the call; nothing is kept for a later attempt.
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
