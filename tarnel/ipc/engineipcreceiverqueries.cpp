// Item queries of the sync application: path, ancestors, children and mark for offline.
#include "tarnel/ipc/baseengineipcreceiver.h"

#include "tarnel/ipc/ipcexception.h"

namespace kiv {

void BaseEngineIpcReceiver::getPathByInode(std::string&, std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::getAncestorInodesByInode(std::vector<std::int64_t>&, std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::getItemMetadataByParentInodeAndName(NodeMetadata&, std::int64_t,
                                                                const std::string&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::getAllSyncableChildItemMetadatasByParentInode(std::vector<NodeMetadata>&,
                                                                          std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

std::int64_t BaseEngineIpcReceiver::getFileId(std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

bool BaseEngineIpcReceiver::getMarkForOffline(std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

}  // namespace kiv
