// Recovery of refused edits and moves.
#include "tarnel/ipc/baseengineipcreceiver.h"

#include "tarnel/ipc/ipcexception.h"

namespace kiv {

void BaseEngineIpcReceiver::readOnlyEditRecovery(std::int64_t, const NodeMetadata&, const std::string&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::forbiddenMoveRecovery(std::int64_t, std::int64_t, std::int64_t,
                                                  const std::string&, const std::string&,
                                                  const std::string&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

}  // namespace kiv
