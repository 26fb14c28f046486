/*
 * Turns the last-used times of folders into a list of candidates and prunes them, all under one
 * hold of the engine mutex. A run starts in pruneFolders, which takes the list from
 * findPruningCandidates and hands its entries to pruneFolder in order. Detection is driven by two
 * callbacks: one collects candidates and says when to stop, the other lets a subclass keep a
 * folder. A fetched folder's new state is committed before the request for it goes to the sync
 * application.
 */
#include "tarnel/fpe/manager/basefolderpruner.h"

#include <chrono>
#include <cstdint>

#include "shared/logging/log.h"
#include "shared/logging/logtime.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/lastusedtimehandler.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/periodictaskthread.h"
#include "tarnel/runtime/systemclock.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

BaseFolderPruner::BaseFolderPruner(IpcSender& ipcSender, FpeDatabase& database, SystemClock& clock,
                                   LastUsedTimeHandler& lastUsedTimeHandler, FileTreeManager& fileTreeManager,
                                   FpeDataModificationHandler& dataModificationHandler,
                                   CheckableMutex& engineMutex, ExitSignal& exitSignal,
                                   const FolderPrunerConfiguration& configuration)
    : engineMutex_(engineMutex),
      fileTreeManager_(fileTreeManager),
      ipcSender_(ipcSender),
      database_(database),
      clock_(clock),
      lastUsedTimeHandler_(lastUsedTimeHandler),
      dataModificationHandler_(dataModificationHandler),
      exitSignal_(exitSignal),
      configuration_(configuration) {}

// Defined here because the header only declares PeriodicTaskThread, and destroying the unique_ptr
// needs the complete type.
BaseFolderPruner::~BaseFolderPruner() = default;

void BaseFolderPruner::startFolderPruning() {
  if (!configuration_.enabled) {
    return;
  }
  // The old thread is stopped before its replacement starts, so two runs never overlap.
  thread_.reset();
  thread_ = std::make_unique<PeriodicTaskThread>([this] { pruneFolders(); }, configuration_.runInterval,
                                                 "folder pruner", exitSignal_, clock_);
}

void BaseFolderPruner::stop() {
  if (thread_) {
    thread_->stop();
  }
}

void BaseFolderPruner::pruneFolders() {
  CheckableMutexLock lock(engineMutex_);
  // Declared after the lock, so the time measured leaves out the wait for the mutex.
  logging::LogTime logTime("pruning folders", __FILE__, __func__, __LINE__);
  for (const PruningCandidate& candidate : findPruningCandidates()) {
    pruneFolder(candidate);
  }
}

std::vector<PruningCandidate> BaseFolderPruner::findPruningCandidates() {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  if (thread_) {
    thread_->updateLastRunTime();
  }
  // Detection starts from a database query, so times held only in memory must be written first;
  // otherwise a folder used a moment ago could still be found by its old time.
  lastUsedTimeHandler_.flushDBChanges();

  const std::chrono::sys_seconds now{std::chrono::seconds(clock_.now())};
  const std::chrono::sys_seconds activeThreshold =
      now - std::chrono::seconds(configuration_.activeFolderInterval.count());
  // With a longer interval than the active one this threshold is the earlier of the two. At now
  // 1000000, intervals of 1000 and 5000 seconds give 999000 and 995000; querying by 999000 returns
  // the folders of both groups, and the detector tells them apart.
  const std::chrono::sys_seconds inactiveThreshold =
      now - std::chrono::seconds(configuration_.inactiveFolderInterval.count());

  std::vector<PruningCandidate> candidates;
  std::uint64_t totalNodes = 0;
  InodeIdResultIterator folders = database_.getFoldersWithOlderLastUsedTime(activeThreshold);
  PruningCandidateDetector detector(
      fileTreeManager_, folders, inactiveThreshold, activeThreshold, configuration_.maxNodesSize,
      [&](const PruningCandidate& candidate) {
        KIV_LOG_DEBUG << "Detected folder " << candidate.inodeId
                      << " to prune with reason: " << to_string(candidate.reason);
        // Counted before the limit is tested, so the folder that crosses it is kept. With a limit
        // of 10 and folders of 6 children, the total goes 6, then 12, and the second call returns
        // false.
        totalNodes += fileTreeManager_.getFolder(candidate.inodeId)->getChildrenCount();
        candidates.push_back(candidate);
        return totalNodes < configuration_.maxNodesPerRun;
      },
      [this](const MacFSFolder& folder, PruneFolderInfo& info) {
        checkFolderForPrunability(fileTreeManager_.getFolder(folder.getInodeId()), info);
      });
  detector.run();
  KIV_LOG_INFO << "Found pruning candidates " << totalNodes << " nodes in "
               << detector.getProcessedFoldersCount() << " folders";
  return candidates;
}

void BaseFolderPruner::pruneFolder(const PruningCandidate& candidate) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  KIV_LOG_DEBUG << "Pruning folder: " << candidate.inodeId;
  const FSFolderPtr folder = fileTreeManager_.getFolder(candidate.inodeId);
  // A folder that was not fetched keeps its state and needs no transaction, but may still have
  // children to ask for below.
  if (folder->wasFetched()) {
    TransactionsOnThread transactions(database_);
    folder->setPruned();
    dataModificationHandler_.handleNodeUpdated(
        BaseDataModificationHandler::SilentModificationEvent(folder, false));
    transactions.commit();
  }
  if (folder->getChildrenCount() != 0) {
    const std::int64_t lastUsed = folder->getLastUsedTime().time_since_epoch().count();
    ipcSender_.pruneFolder(static_cast<std::int64_t>(candidate.inodeId.get()), lastUsed, candidate.reason);
  }
}

void BaseFolderPruner::checkFolderForPrunability(const FSFolderPtr&, PruneFolderInfo&) {}

}  // namespace kiv
