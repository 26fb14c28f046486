// Calls of the sync application that other handlers of the receiver serve; until they are built
// each answers NOT_IMPLEMENTED (dropped by the processor for the one-way calls).
#include "tarnel/ipc/baseengineipcreceiver.h"

#include "tarnel/ipc/ipcexception.h"

namespace kiv {

// Answers a group of calls on the receiver by throwing an IpcFSException that carries
// NOT_IMPLEMENTED. No body reads an argument, writes a result or touches a member, so a call
// leaves the receiver as it was, and the order of calls makes no difference here. Parameters are
// left unnamed because nothing uses them; a body that starts to use one has to name it, while the
// types and their order must keep matching the declarations in the header. Results have two
// routes: strings, records and lists through a leading reference, plain numbers and flags as
// return values.
void BaseEngineIpcReceiver::sendThumbnail(std::int64_t, const CfThumbnailResponse&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::sendContextMenu(std::int64_t,
                                            const std::vector<CloudProviderContextMenuItem::type>&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::sendItemState(std::int64_t, const std::vector<SyncIconOverlay::type>&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::sendDeleteApprovalResponse(std::int64_t, DeleteFolderApproval::type) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::sendNormalizedPackageChecksum(std::int64_t, const std::string&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::detachFolder(std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::reportFolderFetched(std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::reportFolderFetchError(const FolderFetchError&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

// The leading NodeMetadata is the result. The throw comes before anything is written to it, so the
// caller's record keeps what it held and must not be read as the moved item.
void BaseEngineIpcReceiver::moveItem(NodeMetadata&, std::int64_t, std::int64_t, std::int64_t,
                                     const std::string&, const std::string&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::setItemMutability(NodeMetadata&, std::int64_t, bool) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::readOnlyEditRecovery(std::int64_t, const NodeMetadata&, const std::string&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::fpeReadOnlyEditRecovery(std::int64_t, const NodeMetadata&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::forbiddenMoveRecovery(std::int64_t, std::int64_t, std::int64_t,
                                                  const std::string&, const std::string&,
                                                  const std::string&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::fpeForbiddenMoveRecovery(std::int64_t, std::int64_t, std::int64_t,
                                                     const std::string&, const std::string&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

// The leading string is the result and stays as the caller passed it; the trailing one is input,
// which its const marks.
void BaseEngineIpcReceiver::moveItemToConflictCopy(std::string&, std::int64_t, std::int64_t,
                                                   const std::string&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::copyFileToConflictCopy(std::string&, std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

// Three numbers of the same type follow the result, so the compiler would not notice two of them
// being swapped; take their order from the header's declaration.
void BaseEngineIpcReceiver::pruneItem(PruneResult&, std::int64_t, std::int64_t, std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::getPathByInode(std::string&, std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

// The vector is not cleared before the throw: a caller that reuses one still finds the earlier ids
// in it after the error.
void BaseEngineIpcReceiver::getAncestorInodesByInode(std::vector<std::int64_t>&, std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::getItemMetadataByParentInodeAndName(NodeMetadata&, std::int64_t,
                                                                const std::string&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

// The caller sees an exception instead of an empty list, so this answer cannot be mistaken for a
// folder without children.
void BaseEngineIpcReceiver::getAllSyncableChildItemMetadatasByParentInode(std::vector<NodeMetadata>&,
                                                                          std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

// The result is a return value, yet no return statement is needed: the throw leaves the function
// on its only path, so no id, not even 0, reaches the caller.
std::int64_t BaseEngineIpcReceiver::getFileId(std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::setMarkForOffline(std::int64_t, bool) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

// Throws for a marked and an unmarked inode alike, so the caller cannot take the outcome for
// false.
bool BaseEngineIpcReceiver::getMarkForOffline(std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

// Switching off is refused just like switching on: enableMarkForOffline(false) throws too, and no
// setting is stored in either case.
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

void BaseEngineIpcReceiver::claimKnownFolders(std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::releaseKnownFolders() {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::sendUserBlockedProcess(const std::string&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::sendServerBlockedProcesses(const std::vector<std::string>&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::setBackgroundDownloadRequired(std::int64_t, bool) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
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

void BaseEngineIpcReceiver::enableParentProcessLogging(bool) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

// An empty list throws as well; there is no early return for having nothing to report.
void BaseEngineIpcReceiver::reportUnprocessedMovesAndRenames(const std::vector<std::int64_t>&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::enableFpeRemoteWinsFolderMerging(bool) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::writeHiddenState(std::int64_t, bool) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

// The result is a std::vector<bool>, which packs its elements into bits: code that fills it
// assigns by index or push_back, since a bool& cannot be bound to an element. Here it stays as it
// was passed.
void BaseEngineIpcReceiver::getDirectHiddenStates(std::vector<bool>&, const std::vector<std::int64_t>&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

// Result and input are both vectors of ids and differ only in const, the result coming first;
// passing them the wrong way round compiles when both are non-const.
void BaseEngineIpcReceiver::getAllHiddenDescendants(std::vector<std::int64_t>&,
                                                    const std::vector<std::int64_t>&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::maybeDoShellNotification(std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

}  // namespace kiv
