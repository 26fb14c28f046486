// Upload and file-level-event reports in File Provider mode: upload progress for the extension,
// the completion of the extension's operations once the sync application has processed all of
// their events, and the zip replies passed on to the extension.
#include "tarnel/ipc/fpe/fpeengineipcreceiver.h"

#include <boost/optional.hpp>
#include <deque>
#include <set>
#include <sstream>
#include <vector>

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/domain/macfpenotifier.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/ipc/ipcutils.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/ports/fpesender.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

namespace {

using Notification = std::tuple<OperationType::type, FSNotifierItem, std::optional<FSNotifierItem>>;

OperationType::type toOperationType(FleOperationType type) {
  switch (type) {
    case FleOperationType::Edit:
      return OperationType::EDIT;
    case FleOperationType::Delete:
      return OperationType::REMOVE;
    case FleOperationType::Move:
    case FleOperationType::BecameIgnored:
    case FleOperationType::BecameNotIgnored:
      return OperationType::MOVE;
    case FleOperationType::Create:
    default:
      return OperationType::CREATE;
  }
}

std::string joined(const std::vector<std::int64_t>& values) {
  std::ostringstream text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    text << (i == 0 ? "" : ", ") << values[i];
  }
  return text.str();
}

bool allProcessedInEngine(const std::vector<ItemChangeFleMappingEntry>& entries) {
  for (const ItemChangeFleMappingEntry& entry : entries) {
    if (!entry.fleProcessedInEngine) {
      return false;
    }
  }
  return true;
}

// The table keeps an empty text for an operation recorded without a system id: that is no id the
// extension could look an item up by.
std::optional<std::string> recordedSystemId(FpeDatabase& database, InodeId inodeId) {
  std::optional<std::string> systemId = database.getItemChangeSystemId(inodeId);
  if (systemId && systemId->empty()) {
    return std::nullopt;
  }
  return systemId;
}

}  // namespace

void FpeEngineIpcReceiver::reportUploadProgress(std::int64_t itemInodeId, std::int64_t progress) {
  KIV_LOG_INFO << "Updating upload progress for inode: " << itemInodeId;
  try {
    std::optional<std::string> systemId;
    {
      CheckableMutexLock lock(engineMutex_);
      systemId = recordedSystemId(database_, InodeId(itemInodeId));
    }
    UploadProgressNodeMetadata metadata;
    metadata.__set_inodeId(itemInodeId);
    if (systemId) {
      metadata.__set_systemId(*systemId);
    }
    fpeSender_->reportUploadProgress(metadata, progress);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "reportUploadProgress", false);
  }
}

// The mutex covers the database work, the bookkeeping and the completion answers (which the
// sender only queues); the notifier waits for the system, so it runs after the mutex is free.
void FpeEngineIpcReceiver::reportFileLevelEventsCompleted(const std::vector<std::int64_t>& fles) {
  KIV_LOG_INFO << "fles : " << joined(fles);
  try {
    std::deque<Notification> notifications;
    {
      CheckableMutexLock lock(engineMutex_);
      std::set<InodeId> completed;
      TransactionsOnThread transactions(database_);
      for (const InodeId item : database_.markItemChangeFleProcessedInEngine(fles)) {
        const std::vector<ItemChangeFleMappingEntry> entries = database_.getItemChangeFleMappings(item);
        if (!allProcessedInEngine(entries)) {
          continue;
        }
        KIV_LOG_INFO << "All Fles Processed for InodeId: " << item;
        for (const ItemChangeFleMappingEntry& entry : entries) {
          if (!entry.processingDone) {
            const OperationType::type operation = toOperationType(entry.operationType);
            const FSNodePtr node = fileTreeManager_.maybeGetNode(entry.fleInodeId);
            if (node || operation == OperationType::REMOVE) {
              FSFolderPtr oldParent;
              if (entry.oldParentInodeId) {
                oldParent = std::dynamic_pointer_cast<MacFSFolder>(
                    fileTreeManager_.maybeGetNode(*entry.oldParentInodeId));
              }
              dataModificationHandler_.performBookkeepingForWorkingSet(
                  entry.fleInodeId, operation, lock, oldParent, deleteTombstoneManager_,
                  workingSetChangeTracker_, true, false, false);
              notifications.push_back(createFSNotification(entry, node, operation));
            }
            database_.markItemChangeFleProcessedInTarnel(entry.fleEventId);
          }
          completed.insert(item);
        }
      }
      transactions.commit();
      // A commit that changed nothing waited for nothing: the creations it completes may still
      // be in the log alone.
      database_.syncDeferredCommits();
      for (const InodeId inodeId : completed) {
        callCompletionHandler(inodeId);
      }
    }
    std::vector<MacFpeNotifier::Report> reports;
    reports.reserve(notifications.size());
    for (const auto& [operation, item, second] : notifications) {
      reports.push_back(
          {operation, item,
           second ? boost::optional<FSNotifierItem>(*second) : boost::optional<FSNotifierItem>()});
    }
    fpeNotifier_->notifyAll(reports);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "reportFileLevelEventsCompleted", false);
  }
}

void FpeEngineIpcReceiver::zipFolderContentsResponse(std::int64_t zipRequestId,
                                                     ZipUnzipErrorReason::type errorCode,
                                                     const std::string& contentHash) {
  fpeSender_->zipFolderContentsResponse(zipRequestId, errorCode, contentHash);
}

void FpeEngineIpcReceiver::unzipPackageResponse(std::int64_t unzipRequestId,
                                                ZipUnzipErrorReason::type unzipError) {
  fpeSender_->unzipPackageResponse(unzipRequestId, unzipError);
}

// A removal is described by the entry alone: its node is usually gone. A move goes from the
// entry's item under its old parent to the node as it is now.
std::tuple<OperationType::type, FSNotifierItem, std::optional<FSNotifierItem>>
FpeEngineIpcReceiver::createFSNotification(const ItemChangeFleMappingEntry& entry, const FSNodePtr& node,
                                           OperationType::type operationType) {
  const FSNotifierItem fromEntry{std::string(), entry.fleInodeId, entry.oldParentInodeId};
  if (operationType == OperationType::REMOVE || !node) {
    return {operationType, fromEntry, std::nullopt};
  }
  const FSNotifierItem current = FSNotifierItem::fromNode(*node);
  if (operationType == OperationType::MOVE) {
    return {operationType, current, fromEntry};
  }
  return {operationType, current, std::nullopt};
}

void FpeEngineIpcReceiver::callCompletionHandler(InodeId inodeId) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  const std::optional<FpeOperationType> operation = database_.getItemChangeFpeOperationType(inodeId);
  if (!operation) {
    KIV_LOG_ERROR << "No last operation found for the inodeId: " << inodeId;
    return;
  }
  // The extension's deletion ends on its side.
  if (*operation == FpeOperationType::Delete) {
    return;
  }
  const std::optional<std::string> systemId = recordedSystemId(database_, inodeId);
  const std::string fpeInstanceId = database_.fpeInstanceIdForInode(inodeId);
  if (const FSNodePtr node = fileTreeManager_.maybeGetNode(inodeId)) {
    const TarnelToFpeNodeMetadata metadata =
        fleFactory_.getTarnelToFpeNodeMetadataAtLastConsistentState(*node, systemId);
    const bool contentOperation = *operation == FpeOperationType::Create ||
                                  *operation == FpeOperationType::Edit ||
                                  *operation == FpeOperationType::EditWithRenameOrMove;
    const bool contentChanged = contentOperation && node->isFile() &&
                                static_cast<const MacFSFile&>(*node).getIsLastContentChangeRemote();
    fpeSender_->reportOperationCompleted(metadata, contentChanged, fpeInstanceId);
  } else if (systemId) {
    fpeSender_->reportOperationCompletedForItemNotFoundUsingSystemId(*systemId, fpeInstanceId);
  } else {
    fpeSender_->reportOperationCompletedForItemNotFoundUsingInodeId(inodeId.toIpc(), fpeInstanceId);
  }
}

}  // namespace kiv
