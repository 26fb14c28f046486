/*
 * Turns changes to nodes into file-level events and database rows while the engine-wide mutex is
 * held. An addition or update first hands its event to the sender, unless it is silent or concerns
 * a legacy package sub-item, and then writes the node's row in either case. Times, versions and
 * cached data are changed through transactions that join the scope open on the thread, so memory
 * and database are committed or rolled back together.
 */
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/cache/fpe/transaction/fpecachecleardatatx.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesender.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/filetreemanagersetfsnodemetadatatx/filetreemanagersetfsfpenodemetadatatx.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/incrementfsnodeattributetx.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/transaction.h"
#include "tarnel/wire/metricsender.h"

namespace kiv {

FpeDataModificationHandler::FpeDataModificationHandler(FpeDatabase& database, FpeCache& cache,
                                                       FileTreeManager& fileTreeManager,
                                                       FpeFleFactory& fleFactory, FpeFleSender& fleSender,
                                                       IpcSender& ipcSender, ExitSignal& exitSignal,
                                                       CheckableMutex& mutex, SystemClock& clock,
                                                       const std::string& lastKnownFpeInstanceId)
    : BaseDataModificationHandler(database, cache, fileTreeManager, fleFactory, fleSender, exitSignal, mutex,
                                  clock),
      ipcSender_(ipcSender),
      lastKnownFpeInstanceId_(lastKnownFpeInstanceId) {}

FpeDataModificationHandler::~FpeDataModificationHandler() = default;

// The old side of the event is the empty metadata, which marks it as a creation. The package check
// runs only when an event is wanted, so a silent addition sends no metric either.
void FpeDataModificationHandler::handleNodeAdded(const FSNodePtr& node, bool sendFle,
                                                 const boost::optional<std::string>& processName) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  if (sendFle && !checkNodeForLegacyPackageSubItem(node)) {
    fleSender_.createEvent(*node, BaseFleFactory::getEmptyNodeMetadata(),
                           fleFactory_.getCurrentNodeMetadata(*node), processName);
  }
  addNodeToDatabase(node);
}

// No event goes out without old metadata to compare with, or for a node already deleted. The
// package check stands last because it logs and sends a metric, which must happen only when an
// event would otherwise have gone out.
void FpeDataModificationHandler::handleNodeUpdated(ModificationEvent&& event) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  const FSNodePtr& node = event.node;
  if (event.oldMetadata && !node->isDeleted() && !checkNodeForLegacyPackageSubItem(node)) {
    fleSender_.editEvent(*node, *event.oldMetadata, fleFactory_.getCurrentNodeMetadata(*node), boost::none);
  }
  updateNodeInDatabase(node, event.updateTimestamps);
}

void FpeDataModificationHandler::handleReadOnlyEditRecovery(
    const FSFilePtr& readOnlyFile, const FSFilePtr& conflictCopy, const boost::optional<FSFilePtr>& replaced,
    const boost::optional<NodeMetadata>& replacedMetadata) {
  BaseDataModificationHandler::handleReadOnlyEditRecovery(readOnlyFile, conflictCopy, replaced,
                                                          replacedMetadata);
  updateFpeOperationTypeForReadonlyEditRecovery(readOnlyFile);
}

void FpeDataModificationHandler::handlePackageSubitemChanged(const FSNodePtr& /*node*/, bool /*deleted*/) {}

void FpeDataModificationHandler::updateModifiedAtTimestampsForFolderAndItsAncestors(const FSFolderPtr& folder,
                                                                                    FSTimePoint time) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  // The walk goes on past a folder that is already newer, since one above it may still be older.
  // With a time of 1000 and folders at 100, 5000 and 100 up to the root, the first and last change
  // and the middle one keeps 5000.
  for (FSFolderPtr current = folder; current; current = current->getParent()) {
    if (current->getModifiedAtTimestamp() < time) {
      // The time is set before the version is bumped, because the bump also writes the folder's
      // row and so stores both.
      TransactionsOnThread::add<FileTreeManagerSetFSFpeNodeMetadataTx>().setModifiedAtTimestamp(current,
                                                                                                time);
      incrementFSNodeAttribute(*current, IncrementFSNodeAttributeTx::kMetadataVersion);
    }
  }
}

bool FpeDataModificationHandler::checkNodeForLegacyPackageSubItem(const FSNodePtr& node) {
  if (!node->getIsLegacyPackageSubItem()) {
    return false;
  }
  KIV_LOG_WARNING << "Detected data modification for legacy package subitem, this should not happen for FPE";
  ipcSender_.sendMetricForInode(
      node->getInodeId(), node->getItemType(),
      MetricData("FpeDataModificationHandler", "LEGACY_PACKAGE_SUBITEM_NODE_MODIFICATION_IN_FPE",
                 MetricType::COUNT, 1, {},
                 {{MetricField::SOURCE, std::to_string(node->getLegacyPackageRoot().get())}}));
  return true;
}

void FpeDataModificationHandler::clearCacheFileData(const FSNodePtr& node) {
  KIV_ASSERT_MUTEX_HELD(mutex_);
  // The cast yields null for a folder, and that test must come first because the others
  // dereference the file.
  const FSFilePtr file = std::dynamic_pointer_cast<MacFSFile>(node);
  if (!file || !cache_.hasCacheFile(file->getInodeId()) || cache_.hasDirtyData(*file) ||
      cache_.isCurrentlyBeingDownloaded(*file)) {
    return;
  }
  TransactionsOnThread scope(database_);
  TransactionsOnThread::add<FpeCacheClearDataTx>(cache_).clearCacheFileData(*file);
  // A silent event has no old metadata, so this writes the file's row without telling the sender.
  handleNodeUpdated(SilentModificationEvent(file, false));
  scope.commit();
}

// The increment is a transaction, so a rollback takes the value in memory back along with the row.
void FpeDataModificationHandler::incrementFSNodeAttribute(MacFSNode& node, unsigned int mask) {
  TransactionsOnThread::add<IncrementFSNodeAttributeTx>(node, mask).increment();
  database_.update(node, nullptr);
}

void FpeDataModificationHandler::incrementFSNodeAttributeByStep(MacFSNode& node, unsigned int mask,
                                                                unsigned long long step) {
  TransactionsOnThread::add<IncrementFSNodeAttributeTx>(node, mask).incrementByStep(step);
  database_.update(node, nullptr);
}

// Changes no version itself: it stores the node as it stands, so the caller sets the versions
// beforehand.
void FpeDataModificationHandler::updateItemVersion(MacFSNode& node) {
  database_.update(node, nullptr);
}

void FpeDataModificationHandler::updateCacheFile(const FpeCacheFile& cacheFile) {
  database_.update(cacheFile);
}

void FpeDataModificationHandler::updateFpeOperationTypeForReadonlyEditRecovery(const FSFilePtr& file) {
  const std::optional<FpeOperationType> recorded =
      database_.getItemChangeFpeOperationType(file->getInodeId());
  // An item with no recorded operation compares unequal here and is left alone, as is one with
  // another type.
  if (recorded == FpeOperationType::RenameOrMove) {
    database_.updateItemChangeFpeOperationType(file->getInodeId(), FpeOperationType::EditWithRenameOrMove);
    incrementFSNodeAttribute(*file, IncrementFSNodeAttributeTx::kContentVersion);
  }
}

}  // namespace kiv
