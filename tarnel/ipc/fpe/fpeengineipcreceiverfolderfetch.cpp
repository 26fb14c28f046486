// Folder fetch reports and the msync collection in File Provider mode.
#include "tarnel/ipc/fpe/fpeengineipcreceiver.h"

#include "tarnel/ipc/ipcexception.h"

namespace kiv {

void FpeEngineIpcReceiver::removeFromMsyncCollection(std::int64_t) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

}  // namespace kiv
