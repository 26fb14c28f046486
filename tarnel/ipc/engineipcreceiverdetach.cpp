// Detaching and pruning folders on request of the sync application.
#include "tarnel/ipc/baseengineipcreceiver.h"

#include "tarnel/ipc/ipcexception.h"

namespace kiv {

void BaseEngineIpcReceiver::detachFolder(std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::pruneItem(PruneResult&, std::int64_t, std::int64_t, std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

}  // namespace kiv
