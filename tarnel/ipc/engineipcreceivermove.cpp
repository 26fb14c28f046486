// Moves and renames of items for the sync application.
#include "tarnel/ipc/baseengineipcreceiver.h"

#include "tarnel/ipc/ipcexception.h"

namespace kiv {

void BaseEngineIpcReceiver::moveItem(NodeMetadata&, std::int64_t, std::int64_t, std::int64_t,
                                     const std::string&, const std::string&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

}  // namespace kiv
