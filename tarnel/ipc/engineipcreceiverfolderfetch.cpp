// Folder fetch reports of the sync application.
#include "tarnel/ipc/baseengineipcreceiver.h"

#include "tarnel/ipc/ipcexception.h"

namespace kiv {

void BaseEngineIpcReceiver::reportFolderFetched(std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::reportFolderFetchError(const FolderFetchError&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

}  // namespace kiv
