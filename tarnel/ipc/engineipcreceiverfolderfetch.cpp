// Folder fetch reports of the sync application: the folder's new fetch state, the waiters woken
// and the folder's enumerator signalled.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/logging/log.h"
#include "tarnel/fpe/domain/fsnotifier.h"
#include "tarnel/fpe/domain/fsnotifieritem.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/folderfetch/folderfetcher.h"
#include "tarnel/ipc/baseengineipcreceiver.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/runtime/systemclock.h"

namespace kiv {

// Takes in the sync application's answers about a folder listing and passes them to the folder
// fetcher under engineMutex_. Each public entry logs, takes the mutex and calls an Impl function
// that asserts the mutex is held. A success is stamped with the current time, goes through the
// node-updated handling and may then be announced to the notifier once the mutex is free, while a
// failure goes no further than the fetcher. Both Impl functions return the waiters' data, which
// the public entries here do not use.
std::string BaseEngineIpcReceiver::folderFetchErrorReasonText(const FolderFetchError& error) {
  if (!error.__isset.reason) {
    return "<null>";
  }
  // The reason arrives as a plain number, so it may be missing from the generated name table; such
  // a value is logged as its number instead of reading through end().
  const auto name = _FolderFetchErrorReason_VALUES_TO_NAMES.find(static_cast<int>(error.reason));
  return name != _FolderFetchErrorReason_VALUES_TO_NAMES.end() ? std::string(name->second)
                                                               : std::to_string(error.reason);
}

std::vector<FolderFetchAdditionalDataPtr> BaseEngineIpcReceiver::reportFolderFetchedImpl(
    const FSFolderPtr& folder) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  const FSTimePoint now{std::chrono::seconds(clock_.now())};
  std::vector<FolderFetchAdditionalDataPtr> waiters = folderFetcher_.setFolderFetched(folder, now);
  handleNodeUpdatedInDBTx(folder);
  return waiters;
}

std::vector<FolderFetchAdditionalDataPtr> BaseEngineIpcReceiver::reportFolderFetchErrorImpl(
    const FolderFetchError& error) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  const FSFolderPtr folder =
      fileTreeManager_.getFolder(InodeId(static_cast<std::uint64_t>(error.folderInodeId)));
  // An unset Thrift field holds only a default value, so the isset flag decides, and an absent
  // reason is passed on as UNKNOWN.
  const FolderFetchErrorReason::type reason =
      error.__isset.reason ? error.reason : FolderFetchErrorReason::UNKNOWN;
  return folderFetcher_.setFolderFetchError(folder, toTarnelFolderFetchError(reason));
}

void BaseEngineIpcReceiver::reportFolderFetched(std::int64_t folderInodeId) {
  KIV_LOG_INFO << "Folder successfully fetched inodeId: " << folderInodeId;
  try {
    // Filled under the mutex, because it is read from the folder, and used after the inner scope
    // has released it, so the notifier runs unlocked. It stays empty when there is nobody to
    // signal.
    std::optional<FSNotifierItem> item;
    {
      CheckableMutexLock lock(engineMutex_);
      const FSFolderPtr folder =
          fileTreeManager_.getFolder(InodeId(static_cast<std::uint64_t>(folderInodeId)));
      reportFolderFetchedImpl(folder);
      // A prefetched folder's listing was asked ahead of need: nobody enumerates it yet.
      if (!folder->wasPreFetched()) {
        item = FSNotifierItem{folder->getLocalPath().string(), folder->getInodeId(), std::nullopt};
      }
    }
    if (item) {
      notifier_->folderFetched(*item);
    }
  } catch (const NodeNotFoundException&) {
    // The folder may have gone between the request and its report; that is an ordinary outcome
    // here, so the caller hears of success.
    KIV_LOG_INFO << "Fetched folder no longer exists, inodeId: " << folderInodeId;
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "reportFolderFetched", false);
  }
}

void BaseEngineIpcReceiver::reportFolderFetchError(const FolderFetchError& folderFetchError) {
  KIV_LOG_INFO << "folderInodeId: " << folderFetchError.folderInodeId
               << ", reason: " << folderFetchErrorReasonText(folderFetchError);
  try {
    CheckableMutexLock lock(engineMutex_);
    // Unlike in reportFolderFetched, a folder that no longer exists is not swallowed: its
    // exception is translated for the caller.
    reportFolderFetchErrorImpl(folderFetchError);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "reportFolderFetchError", false);
  }
}

}  // namespace kiv
