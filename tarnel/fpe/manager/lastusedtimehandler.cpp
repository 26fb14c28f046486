/*
 * Stamps folders with a last-used time in memory and collects their ids in a dirty set, which
 * flushDBChanges later writes in one unit of work. The periodic thread, the destructor and outside
 * callers all end up in that flush. During a flush the ids move into a transaction object, which
 * gives them back unless the unit commits.
 */
#include "tarnel/fpe/manager/lastusedtimehandler.h"

#include <boost/chrono/duration.hpp>
#include <chrono>
#include <utility>

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/periodictaskthread.h"
#include "tarnel/runtime/systemclock.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

namespace {

constexpr const char* kPersistThreadName = "persist last used time to DB";
constexpr boost::chrono::seconds kPersistInterval(60);

}  // namespace

// Holds the folders being written; if the unit of work does not commit, they are dirty again.
class LastUsedTimeHandler::RestoreDirtyFoldersTx : public Transaction {
 public:
  // The exchange empties the live set, so ids added from here on belong to the next flush.
  explicit RestoreDirtyFoldersTx(std::unordered_set<InodeId>& dirtyFolders)
      : dirtyFolders_(dirtyFolders), folders_(std::exchange(dirtyFolders, {})) {}
  ~RestoreDirtyFoldersTx() override {
    if (!committed_) {
      // Merging keeps ids that were marked again in the meantime, and the set holds each of them
      // once.
      dirtyFolders_.merge(folders_);
    }
  }
  void commit() noexcept override { committed_ = true; }

  const std::unordered_set<InodeId>& folders() const { return folders_; }

 private:
  std::unordered_set<InodeId>& dirtyFolders_;
  std::unordered_set<InodeId> folders_;
  bool committed_ = false;
};

LastUsedTimeHandler::LastUsedTimeHandler(FpeDatabase& database, SystemClock& clock,
                                         FileTreeManager& fileTreeManager, CheckableMutex& engineMutex,
                                         ExitSignal& exitSignal)
    : database_(database), clock_(clock), fileTreeManager_(fileTreeManager), engineMutex_(engineMutex) {
  persistThread_ =
      std::make_unique<PeriodicTaskThread>([this] { persistLastUsedTimesToDatabaseWithLock(); },
                                           kPersistInterval, kPersistThreadName, exitSignal, clock);
}

LastUsedTimeHandler::~LastUsedTimeHandler() {
  // The thread goes first, so that the last write is the last one.
  persistThread_->stop(true);
  // An exception leaving a destructor would end the process, so a failed last write is caught
  // here.
  try {
    persistLastUsedTimesToDatabaseWithLock();
  } catch (...) {
    KIV_LOG_ERROR << "Lost the last-used times of " << dirtyFolders_.size()
                  << " folders at shutdown: " << currentExceptionDiagnosticInformation();
  }
}

void LastUsedTimeHandler::updateLastUsedTime(MacFSNode& node) {
  updateLastUsedTime(node, FSTimePoint(std::chrono::seconds(clock_.now())));
}

void LastUsedTimeHandler::updateLastUsedTime(const std::vector<FSNodePtr>& nodes) {
  // Reading the clock once gives all nodes in the list the same time, even if a second passes
  // during the loop.
  const FSTimePoint now(std::chrono::seconds(clock_.now()));
  for (const FSNodePtr& node : nodes) {
    if (node) {
      updateLastUsedTime(*node, now);
    }
  }
}

void LastUsedTimeHandler::updateLastUsedTime(MacFSNode& node, FSTimePoint time) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  FSFolderPtr parent = node.getParent();
  // The walk starts at the node itself if it is a folder, else at its parent. For /a/b/c.txt it
  // stamps b, then a, then the root, whose null parent ends the loop.
  BaseFSFolder* folder = node.isFolder() ? static_cast<BaseFSFolder*>(&node) : parent.get();
  while (folder != nullptr) {
    markUsed(*folder, time);
    parent = folder->getParent();
    folder = parent.get();
  }
}

void LastUsedTimeHandler::updateLastUsedTimeSameAsParentFolder(MacFSFolder& folder) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  // The root has no parent to copy from and is left unmarked.
  if (const FSFolderPtr parent = folder.getParent()) {
    markUsed(folder, parent->getLastUsedTime());
  }
}

void LastUsedTimeHandler::flushDBChanges() {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  KIV_LOG_DEBUG << "Updating Last Used Time for " << dirtyFolders_.size() << " folders";
  // Returns before a unit of work is opened for nothing.
  if (dirtyFolders_.empty()) {
    return;
  }
  TransactionsOnThread transactions(database_);
  const auto& written = TransactionsOnThread::add<RestoreDirtyFoldersTx>(dirtyFolders_);
  for (const InodeId inodeId : written.folders()) {
    // The try sits inside the loop so that one folder's failure does not keep the others from
    // being written.
    try {
      database_.updateLastUsedTime(*fileTreeManager_.getFolder(inodeId));
    } catch (const NodeNotFoundException&) {
      // Deleted since it was used: its row has gone with it.
    } catch (...) {
      KIV_LOG_WARNING << "Failed to update db for inodeId:" << inodeId << " "
                      << currentExceptionDiagnosticInformation();
    }
  }
  transactions.commit();
}

void LastUsedTimeHandler::persistLastUsedTimesToDatabaseWithLock() {
  // The lock comes first because flushDBChanges asserts it and the dirty set relies on it.
  CheckableMutexLock lock(engineMutex_);
  persistThread_->updateLastRunTime();
  flushDBChanges();
}

void LastUsedTimeHandler::markUsed(BaseFSFolder& folder, FSTimePoint time) {
  folder.setLastUsedTime(time);
  // A folder used many times between two flushes is in the set once, so it costs one write with
  // its latest time.
  dirtyFolders_.insert(folder.getInodeId());
}

}  // namespace kiv
