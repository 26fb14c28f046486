/*
 * Marks files and folder trees for offline use, announces the change to the system and turns
 * marked nodes into download requests. A marking runs as one unit of work: the transaction applies
 * the marks, updateWorkingSet adds the announcements, and one commit covers both. Afterwards the
 * work goes by inode: processMarkForOfflineForNode expands a node into files, and
 * startMFODownloadForFileIfRequired decides what each file needs. The deferred_ flag ties that
 * decision to the later rescan. Methods that change marks or scan the tree expect the engine mutex
 * to be held already.
 */
#include "tarnel/fpe/manager/fpe/fpemarkforofflinehandler.h"

#include "shared/logging/log.h"
#include "tarnel/cache/downloader.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/domain/itemtracker.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/folderfetch/folderfetcher.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/ismarkedforoffline.h"
#include "tarnel/fpe/manager/markforofflinenodetx.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/fmtnode.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/incrementfsnodeattributetx.h"
#include "tarnel/model/syncablenames.h"
#include "tarnel/runtime/platformutils.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

constexpr char kSingleFileMfoEnabledKey[] = "singleFileMFOEnabled";

}  // namespace

FpeMarkForOfflineHandler::FpeMarkForOfflineHandler(
    FpeDatabase& database, FileTreeManager& fileTreeManager, FolderFetcher& folderFetcher,
    Downloader& downloader, FpeCache& cache, BackgroundCache& backgroundCache, IpcSender& ipcSender,
    CheckableMutex& engineMutex, ExitSignal& exitSignal, IsMarkedForOffline& isMarkedForOffline,
    FpeDataModificationHandler& dataModificationHandler, WorkingSetChangeTracker& workingSetChangeTracker,
    ItemTracker& mfoItemTracker)
    : BaseMarkForOfflineHandler(database, fileTreeManager, folderFetcher, downloader, cache, backgroundCache,
                                ipcSender, engineMutex, exitSignal, isMarkedForOffline),
      dataModificationHandler_(dataModificationHandler),
      workingSetChangeTracker_(workingSetChangeTracker),
      mfoItemTracker_(mfoItemTracker) {}

// A running task calls this class's operations: it must end before the members go.
FpeMarkForOfflineHandler::~FpeMarkForOfflineHandler() {
  stopProcessing();
}

void FpeMarkForOfflineHandler::markForOffline(MacFSNode& node, bool mark) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  // Checked before the unit of work opens. markForOfflineImpl passes over such a node silently
  // while updateWorkingSet would still announce it, so without this throw the caller would take an
  // unmarked node for a marked one.
  if (dynamic_cast<MacFSFile*>(&node) == nullptr && dynamic_cast<MacFSFolder*>(&node) == nullptr) {
    KIV_LOG_ERROR << fmt::log(node) << " is neither file nor folder";
    KIV_THROW(UnsupportedTypeException()
              << exceptionPathObject(node.getLocalPath()) << exceptionInodeIdObject(node.getInodeId().get()));
  }
  // If anything below throws, the commit is not reached, so marks and announcements stand or fall
  // together.
  TransactionsOnThread transactions(database_);
  TransactionsOnThread::add<MarkForOfflineNodeTx>(*this).markForOffline(node, mark);
  // Child files are included because their own marks changed along with the folder's.
  updateWorkingSet(node, true);
  transactions.commit();
}

// Walks the subtree and leaves in `results` what is needed to put the old marks back. Marking an
// unmarked folder that holds one already marked file yields {folder, false} and then {file, true},
// so a rollback restores the file as marked.
void FpeMarkForOfflineHandler::markForOfflineImpl(MacFSNode& node, bool mark,
                                                  std::vector<MarkForOfflineResult>& results) {
  KIV_LOG_INFO << fmt::log(node) << ", state: " << (mark ? "MFO" : "non-MFO");
  if (auto* file = dynamic_cast<MacFSFile*>(&node)) {
    // Online documents have no local contents to keep.
    if (isOnlineFile(file->getName())) {
      // Applies to unmarking as well, and adds no entry to `results`: there is no change to put
      // back.
      return;
    }
    // The old mark has to be read before the setter runs; afterwards the getter would return the
    // new one.
    results.push_back({file, file->getMarkForOffline()});
    file->setMarkForOffline(mark);
    database_.update(*file, nullptr);
    return;
  }
  auto* folder = dynamic_cast<MacFSFolder*>(&node);
  if (!folder) {
    return;
  }
  results.push_back({folder, folder->getMarkForOffline()});
  folder->setMarkForOffline(mark);
  database_.update(*folder, nullptr);
  for (const FSNodePtr& child : folder->getChildrenNodes()) {
    markForOfflineImpl(*child, mark, results);
  }
}

void FpeMarkForOfflineHandler::recordWorkingSetChange(MacFSNode& node) {
  dataModificationHandler_.updateWorkingSetChangeTracker(node.getInodeId(), workingSetChangeTracker_,
                                                         node.getParent(), false);
}

// For root > docs > one file, `includeChildFiles` set gives three recorded changes but only two
// new sync anchors, those of root and docs. Without it, two changes are recorded. A file passed in
// directly does get a new anchor.
void FpeMarkForOfflineHandler::updateWorkingSet(MacFSNode& node, bool includeChildFiles) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  dataModificationHandler_.incrementFSNodeAttribute(node, IncrementFSNodeAttributeTx::kSyncAnchor);
  recordWorkingSetChange(node);
  auto* folder = dynamic_cast<MacFSFolder*>(&node);
  if (!folder) {
    return;
  }
  for (const FSNodePtr& child : folder->getChildrenNodes()) {
    if (child->isFolder()) {
      updateWorkingSet(*child, includeChildFiles);
    } else if (includeChildFiles) {
      recordWorkingSetChange(*child);
    }
  }
}

void FpeMarkForOfflineHandler::enableMarkForOffline(bool enable) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  // Has to be compared before the base class runs, which changes the stored preference. An unset
  // preference reads as false, so switching off a feature that was never on ends here.
  if (database_.getPreference(kMfoEnabledKey, false) == enable) {
    return;
  }
  BaseMarkForOfflineHandler::enableMarkForOffline(enable);
  // Switching off also takes the marks from files, so these are announced too; switching on
  // announces folders only.
  updateWorkingSet(*fileTreeManager_.getFileTree().getRootFolder(), !enable);
}

std::vector<InodeId> FpeMarkForOfflineHandler::recheckMarkedForOffline() {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  std::vector<InodeId> marked;
  // Without this preference, a marked file in an unmarked folder is not returned. Files in marked
  // folders are still reached, through processMarkForOfflineForNode.
  if (database_.getPreference(kSingleFileMfoEnabledKey, false)) {
    fileTreeManager_.getFileTree().forEachNode([&](MacFSNode& node) {
      if (isMarkedForOffline_(node)) {
        marked.push_back(node.getInodeId());
      }
    });
    return marked;
  }
  fileTreeManager_.getFileTree().forEachFolder([&](MacFSFolder& folder) {
    if (isMarkedForOffline_(folder)) {
      marked.push_back(folder.getInodeId());
    }
  });
  return marked;
}

// Reads the marks afresh, since a node can be unmarked between being queued and being processed. A
// null node fails both casts and gives an empty list.
std::vector<InodeId> FpeMarkForOfflineHandler::processMarkForOfflineForNode(InodeId inodeId) {
  KIV_LOG_DEBUG << "Processing InodeId: " << inodeId;
  const FSNodePtr node = fileTreeManager_.getNode(inodeId);
  std::vector<InodeId> files;
  if (auto* file = dynamic_cast<MacFSFile*>(node.get())) {
    if (isMarkedForOffline_(*file)) {
      files.push_back(inodeId);
    }
    return files;
  }
  const auto folder = std::dynamic_pointer_cast<MacFSFolder>(node);
  if (!folder || !isMarkedForOffline_(*folder)) {
    return files;
  }
  if (!folder->wasFetched() && !folder->wasDetached()) {
    folderFetcher_.startFetchAtLowerPriorityIfNotFetched(folder, true);
  }
  // Does not descend into subfolders: recheckMarkedForOffline returns each marked folder by
  // itself, so descending would yield the same files again.
  for (const FSFilePtr& child : folder->getChildrenFileNodes()) {
    if (isMarkedForOffline_(*child)) {
      files.push_back(child->getInodeId());
    }
  }
  return files;
}

// Works from the current marks too: a folder marked again in the meantime ends the call before its
// children are looked at, and a child marked by itself keeps its download.
void FpeMarkForOfflineHandler::processUnMarkForOfflineForNode(InodeId inodeId) {
  KIV_LOG_DEBUG << "Processing InodeId: " << inodeId;
  const FSNodePtr node = fileTreeManager_.getNode(inodeId);
  if (auto* file = dynamic_cast<MacFSFile*>(node.get())) {
    if (!isMarkedForOffline_(*file)) {
      cancelDownload(*file);
    }
    return;
  }
  auto* folder = dynamic_cast<MacFSFolder*>(node.get());
  if (!folder || isMarkedForOffline_(*folder)) {
    return;
  }
  for (const FSFilePtr& child : folder->getChildrenFileNodes()) {
    if (!isMarkedForOffline_(*child)) {
      cancelDownload(*child);
    }
  }
}

void FpeMarkForOfflineHandler::startMFODownloadForFileIfRequired(InodeId inodeId, DownloadReason::type reason,
                                                                 CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  if (cache_.isMaterializedItem(inodeId)) {
    KIV_LOG_INFO << "InodeId: " << inodeId
                 << " is cached by System so no need to schedule a download for file.";
    return;
  }
  // Until the system has reported what it holds, the check above cannot rule a file out, and a
  // download could fetch contents the system already has.
  if (util::hasContentPolicySupport() && !cache_.isSystemCacheTrackerReady()) {
    deferred_ = true;
    KIV_LOG_INFO << "InodeId: " << inodeId
                 << " skipping MFO download — materialized set tracker not ready, deferring to recheck.";
    return;
  }
  const FSFilePtr file = fileTreeManager_.getFile(inodeId);
  // Complete contents need no download. Those last changed remotely are tracked so that the system
  // reads them; those changed locally are left alone.
  if (cache_.isCompletelyDownloaded(*file)) {
    if (file->getIsLastContentChangeRemote()) {
      mfoItemTracker_.startTracking(inodeId);
    } else {
      KIV_LOG_DEBUG << fmt::log(*file) << " had content updated locally. No need to push data back to system";
    }
    return;
  }
  // Marking passes over online documents, but this method never looks at the mark, so it has to
  // turn them away itself.
  if (isOnlineFile(file->getName())) {
    return;
  }
  ScheduleDownloadParams params;
  params.inodeId = inodeId;
  params.size = cache_.getSize(*file);
  params.itemType = file->getIsPackageNode() ? ItemType::MAC_PACKAGE : ItemType::FILE;
  params.reason = reason;
  downloader_.scheduleDownload(params);
}

// One flag stands for however many files were skipped, so the whole tree is scanned again instead
// of a list of skipped files.
void FpeMarkForOfflineHandler::recheckMarkedForOfflineAfterTrackerReady() {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  if (!deferred_) {
    return;
  }
  // Cleared before the nodes are queued, so that a deferral made from here on asks for another
  // scan.
  deferred_ = false;
  KIV_LOG_INFO << "Materialized set tracker ready — re-scanning MFO nodes that were deferred at startup";
  const std::vector<InodeId> marked = recheckMarkedForOffline();
  KIV_LOG_INFO << "Found " << marked.size() << " MFO nodes to reprocess after tracker ready";
  queueNodesForProcessing(marked, true);
}

}  // namespace kiv
