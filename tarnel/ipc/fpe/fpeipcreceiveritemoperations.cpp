// The extension's item operations: creation, modification, deletion, content fetches, packages,
// the materialized set, menu actions and download cancellation.
#include "tarnel/ipc/fpe/fpeipcreceiver.h"

#include "tarnel/ipc/ipcexception.h"

namespace kiv {

// Not served yet: each refuses with NOT_IMPLEMENTED, which the extension treats as a failed
// operation and retries later.
void FpeIpcReceiver::fetchItemContentsAsync(std::int64_t) {
  throw util::ipc::IpcFpeException(FSErrorCode::NOT_IMPLEMENTED);
}
void FpeIpcReceiver::importDidFinish() {}
std::int64_t FpeIpcReceiver::itemCreated(const FpeNodeMetadata&) {
  throw util::ipc::IpcFpeException(FSErrorCode::NOT_IMPLEMENTED);
}
void FpeIpcReceiver::itemDeleted(std::int64_t, bool) {
  throw util::ipc::IpcFpeException(FSErrorCode::NOT_IMPLEMENTED);
}
void FpeIpcReceiver::itemModified(const FpeNodeMetadata&) {
  throw util::ipc::IpcFpeException(FSErrorCode::NOT_IMPLEMENTED);
}
std::int64_t FpeIpcReceiver::zipFolderContents(const std::string&, const std::string&) {
  return -1;
}
std::int64_t FpeIpcReceiver::unzipPackage(const std::string&, const std::string&) {
  return -1;
}
void FpeIpcReceiver::updateMaterializedSet(const std::vector<std::int64_t>&, const std::vector<std::int64_t>&,
                                           bool) {}
void FpeIpcReceiver::performFpeAction(const std::vector<std::int64_t>&, CloudProviderContextMenuItem::type) {}
void FpeIpcReceiver::cancelDownload(std::int64_t) {
  throw util::ipc::IpcFpeException(FSErrorCode::NOT_IMPLEMENTED);
}

}  // namespace kiv
