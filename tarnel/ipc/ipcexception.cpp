/*
 * Fills the Thrift exceptions through their generated setters, which for an optional field also
 * raise its __isset flag; assigned directly, the inode id would not be marked as present.
 */
#include "tarnel/ipc/ipcexception.h"

namespace kiv::util::ipc {

FpeOperationException IpcFpeException(FSErrorCode::type code) {
  FpeOperationException e;
  e.__set_errorCode(code);
  return e;
}

FpeOperationException IpcFpeException(FSErrorCode::type code, std::int64_t inodeId) {
  FpeOperationException e = IpcFpeException(code);
  e.__set_itemInodeId(inodeId);
  return e;
}

FSOperationException IpcFSException(FSErrorCode::type code) {
  FSOperationException e;
  e.__set_errorCode(code);
  return e;
}

}  // namespace kiv::util::ipc
