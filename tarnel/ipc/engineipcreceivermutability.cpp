// Item mutability and the calls the base receiver leaves to its platform.
#include "tarnel/ipc/baseengineipcreceiver.h"

#include "tarnel/ipc/ipcexception.h"

namespace kiv {

void BaseEngineIpcReceiver::setItemMutability(NodeMetadata&, std::int64_t, bool) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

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

void BaseEngineIpcReceiver::fpeReadOnlyEditRecovery(std::int64_t, const NodeMetadata&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::fpeForbiddenMoveRecovery(std::int64_t, std::int64_t, std::int64_t,
                                                     const std::string&, const std::string&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::moveItemToConflictCopy(std::string&, std::int64_t, std::int64_t,
                                                   const std::string&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::copyFileToConflictCopy(std::string&, std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

}  // namespace kiv
