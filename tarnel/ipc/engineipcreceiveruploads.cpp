// Upload and file-level-event reports of the sync application: pruning the events it has taken
// over and the upload bookkeeping of the content cache. Completion of the extension's
// operations and the zip replies belong to the File Provider receiver.
#include "tarnel/ipc/baseengineipcreceiver.h"

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

// A negative position reaches the table as itself (the cast round-trips), so it removes nothing.
void BaseEngineIpcReceiver::reportFlesProcessed(std::int64_t hwmStreamPosition) {
  KIV_LOG_INFO << "Removing FLEs from DB with streamPosition of " << hwmStreamPosition << " or lower.";
  try {
    CheckableMutexLock lock(engineMutex_);
    TransactionsOnThread transactions(database_);
    dataModificationHandler_.handleFlesProcessed(static_cast<unsigned long long>(hwmStreamPosition));
    transactions.commit();
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "reportFlesProcessed", false);
  }
}

// The sync application goes on with its upload whatever happens here: a failure is only logged.
bool BaseEngineIpcReceiver::reportUploadStarting(std::int64_t requestId, std::int64_t itemInodeId) {
  KIV_LOG_INFO << "inodeId: " << itemInodeId << ", requestId: " << requestId;
  try {
    CheckableMutexLock lock(engineMutex_);
    const FSFilePtr file = fileTreeManager_.getFile(InodeId(itemInodeId));
    cache_.reportUploadStarted(*file, static_cast<std::uint64_t>(requestId));
  } catch (...) {
    KIV_LOG_ERROR << "Error handling reportUploadStarting: " << currentExceptionDiagnosticInformation();
  }
  return true;
}

void BaseEngineIpcReceiver::reportUploadSucceeded(std::int64_t requestId, std::int64_t itemInodeId) {
  KIV_LOG_INFO << "inodeId: " << itemInodeId << ", requestId: " << requestId;
  try {
    CheckableMutexLock lock(engineMutex_);
    // An upload's end comes for every file of a run, each before the sync application takes the
    // file's events over. That report prunes the events and waits for the disk, and the log keeps
    // its commits in order: a loss of power that takes this one back takes the pruning too, so the
    // events go out again and the file stays dirty meanwhile, which only keeps its contents.
    const BaseDatabase::DeferredSync deferredSync(database_);
    const FSFilePtr file = fileTreeManager_.getFile(InodeId(itemInodeId));
    file->setConflictCopy(false);
    cache_.reportUploadSucceeded(*file, static_cast<std::uint64_t>(requestId));
    handleNodeUpdatedInDBTx(file);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "reportUploadSucceeded", false);
  }
}

// Only the File Provider extension shows upload progress.
void BaseEngineIpcReceiver::reportUploadProgress(std::int64_t, std::int64_t) {}

void BaseEngineIpcReceiver::reportFileLevelEventsCompleted(const std::vector<std::int64_t>&) {
  KIV_LOG_INFO << "Not implemented";
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::reportFileLevelEventSuccessfullyCompleted(const std::vector<std::int64_t>&) {
  KIV_LOG_INFO << "Not implemented";
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::zipFolderContentsResponse(std::int64_t, ZipUnzipErrorReason::type,
                                                      const std::string&) {
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

void BaseEngineIpcReceiver::unzipPackageResponse(std::int64_t, ZipUnzipErrorReason::type) {
  KIV_LOG_INFO << "Not implemented";
  throw util::ipc::IpcFSException(FSErrorCode::NOT_IMPLEMENTED);
}

}  // namespace kiv
